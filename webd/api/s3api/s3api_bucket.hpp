#pragma once
// POST /api/s3/create-bucket: the bucket a saved connection names made from its saved record and
// secret (a folder for a local one), so that the connection can then be made. The storage state
// is not touched.

#include <boost/asio/awaitable.hpp>

#include "s3/multipart.hpp"

namespace quarn::webd {

struct WebRequest;

// The storage page's rules for the request and its answer: no body for a service with an endpoint
// of its own, any 409 a bucket that is there, refusals with the whole trimmed body.
s3::CreateBucketRules page_bucket_rules();

// {"ok": true}, or the failure reply: "no such integration", "could not read the saved secret: ...",
// "bucket name is empty", "create folder: ...", the em-dash refusal of a family without buckets,
// the endpoint's refusal, "create-bucket request failed: ..." or "create bucket failed: ...".
boost::asio::awaitable<void> post_s3_create_bucket(WebRequest& req);

}  // namespace quarn::webd
