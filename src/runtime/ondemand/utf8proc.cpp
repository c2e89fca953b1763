// utf8proc's entry point that the program calls, loaded on the first call.
#include <utf8proc.h>

#include "runtime/ondemand/loader.h"

namespace {
ondemand::Library utf8proc(UTF8PROC_SONAME);
}  // namespace

ONDEMAND_FORWARD(utf8proc, utf8proc_ssize_t, utf8proc_map, UTF8PROC_ERROR_NOMEM,
                 (const utf8proc_uint8_t* str, utf8proc_ssize_t strlen, utf8proc_uint8_t** dstptr,
                  utf8proc_option_t options),
                 (str, strlen, dstptr, options))
