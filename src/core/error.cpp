/*
 * Tests an error and its chain of causes for a sentinel, and merges several errors into one text.
 */
#include "core/error.h"

namespace core {

bool Error::Is(const Sentinel& sentinel) const {
  if (sentinel_ == &sentinel) return true;
  for (const Sentinel* s : sentinels_)
    if (s == &sentinel) return true;
  return cause_ && cause_->Is(sentinel);
}

Error Join(const std::vector<Error>& errors, std::string_view sep) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) text += sep;
    text += errors[i].message();
  }
  Error e(std::move(text));
  // A lone error is returned whole, with its sentinels, status and cause; a merged one carries
  // only the text.
  if (errors.size() == 1) return errors.front();
  return e;
}

}  // namespace core
