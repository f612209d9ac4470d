/*
 * Reads the XML replies of S3 and Azure Blob with pugixml and turns them into listing pages,
 * upload ids and part ETags. Each decoder parses the body into a document local to the call and
 * copies what it needs into its own strings, so nothing returned points into the body. The listing
 * decoders report an unparsable body as an error, while the two single-value readers fall back to
 * an empty string.
 */
#include "s3/store_replies.hpp"

#include <cstdlib>
#include <ctime>

#include <pugixml.hpp>

namespace quarn::s3 {

namespace {

bool load(pugi::xml_document& doc, std::string_view body) { return bool(doc.load_buffer(body.data(), body.size())); }

// A missing element reads as empty text in pugixml, so its size becomes 0 and its time the epoch.
ObjectInfo s3_object(const pugi::xml_node& c) {
  ObjectInfo o;
  o.key = c.child_value("Key");
  o.size = std::strtoull(c.child_value("Size"), nullptr, 10);
  // The format stops at the seconds: of "2024-05-01T10:20:30.000Z" the ".000Z" stays unread.
  o.modified = parse_utc_time(c.child_value("LastModified"), "%Y-%m-%dT%H:%M:%S");
  o.etag = c.child_value("ETag");
  return o;
}

ObjectInfo azure_blob(const pugi::xml_node& blob) {
  ObjectInfo o;
  o.key = blob.child_value("Name");
  const pugi::xml_node p = blob.child("Properties");
  o.size = std::strtoull(p.child_value("Content-Length"), nullptr, 10);
  o.modified = parse_utc_time(p.child_value("Last-Modified"), "%a, %d %b %Y %H:%M:%S");
  o.etag = p.child_value("Etag");
  return o;
}

}  // namespace

std::chrono::system_clock::time_point parse_utc_time(const std::string& text, const char* format) {
  std::tm tm{};
  if (!::strptime(text.c_str(), format, &tm)) return {};
  // timegm takes the fields as UTC; mktime would shift them by the machine's time zone.
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

Result<ListingPage> decode_s3_list_page(std::string_view body, bool delimited) {
  pugi::xml_document doc;
  if (!load(doc, body)) return fail(ErrorKind::Invalid, "unreadable reply");
  const pugi::xml_node root = doc.child("ListBucketResult");
  ListingPage page;
  for (auto c : root.children("CommonPrefixes")) page.folders.emplace_back(c.child_value("Prefix"));
  for (auto c : root.children("Contents")) page.objects.push_back(s3_object(c));
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    std::string next = delimited ? root.child_value("NextContinuationToken")
                                 : (page.objects.empty() ? std::string() : page.objects.back().key);
    // Without this error the page would carry no next, and a cut-off listing would pass for a
    // complete one.
    if (next.empty()) return fail(ErrorKind::Invalid, "a truncated page with nothing to continue from");
    page.next = std::move(next);
  }
  return page;
}

Result<ListingPage> decode_azure_list_page(std::string_view body) {
  pugi::xml_document doc;
  if (!load(doc, body)) return fail(ErrorKind::Invalid, "unreadable reply");
  const pugi::xml_node root = doc.child("EnumerationResults");
  if (!root) return fail(ErrorKind::Invalid, "unreadable reply");
  ListingPage page;
  for (auto b : root.child("Blobs").children()) {
    if (std::string_view(b.name()) == "BlobPrefix") page.folders.emplace_back(b.child_value("Name"));
    if (std::string_view(b.name()) == "Blob") page.objects.push_back(azure_blob(b));
  }
  std::string next = root.child_value("NextMarker");
  // The last page has an empty NextMarker, which leaves next unset and so ends the listing.
  if (!next.empty()) page.next = std::move(next);
  return page;
}

std::string decode_upload_id(std::string_view body) {
  pugi::xml_document doc;
  load(doc, body);
  return doc.child("InitiateMultipartUploadResult").child_value("UploadId");
}

std::string decode_copy_part_etag(std::string_view body) {
  pugi::xml_document doc;
  load(doc, body);
  return doc.child("CopyPartResult").child_value("ETag");
}

}  // namespace quarn::s3
