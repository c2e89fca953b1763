// libarchive's entry points that the program calls, loaded on the first one.
#include <archive.h>
#include <archive_entry.h>

#include "runtime/ondemand/loader.h"

namespace {
// The one library object shared by the entries below, which is why it has to be declared ahead of
// them.
ondemand::Library libarchive(ARCHIVE_SONAME);
}  // namespace

// The fourth argument must suit the function's return type and be something callers already handle
// as libarchive's own result. ARCHIVE_FATAL is negative, so for archive_read_data it cannot be
// confused with a byte count, and archive_error_string uses the text of the library object.
ONDEMAND_FORWARD(libarchive, struct archive*, archive_read_new, nullptr, (void), ())
ONDEMAND_FORWARD(libarchive, int, archive_read_free, ARCHIVE_OK, (struct archive * a), (a))
ONDEMAND_FORWARD(libarchive, int, archive_read_support_format_zip, ARCHIVE_FATAL, (struct archive * a), (a))
ONDEMAND_FORWARD(libarchive, int, archive_read_open_filename, ARCHIVE_FATAL,
                 (struct archive * a, const char* name, size_t block), (a, name, block))
ONDEMAND_FORWARD(libarchive, int, archive_read_next_header, ARCHIVE_FATAL,
                 (struct archive * a, struct archive_entry** entry), (a, entry))
ONDEMAND_FORWARD(libarchive, la_ssize_t, archive_read_data, ARCHIVE_FATAL,
                 (struct archive * a, void* buf, size_t size), (a, buf, size))
ONDEMAND_FORWARD(libarchive, const char*, archive_error_string, libarchive.Error().c_str(), (struct archive * a), (a))
ONDEMAND_FORWARD(libarchive, const char*, archive_entry_pathname, nullptr, (struct archive_entry * e), (e))
ONDEMAND_FORWARD(libarchive, __LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry * e), (e))
