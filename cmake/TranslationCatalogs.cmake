# The nine translation catalogs the browser page and the desktop program share: one file per language,
# English the reference. Both embed this list, so a key added here reaches both front ends.
set(QUARN_CATALOG_DIR ${CMAKE_SOURCE_DIR}/webd/ui/locales)
set(QUARN_CATALOG_FILES en.json de.json es.json fr.json it.json pl.json sv.json uk.json ru.json)
