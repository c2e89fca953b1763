// Frame JSON: {"schema":{...},"data":{"values":[...],"entities":[...],"nanos":[...]}}.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "data/frame.h"
#include "data/json_reader.h"

namespace data {

enum FrameInclude : int { FrameIncludeBoth = 1, FrameIncludeData = 2, FrameIncludeSchema = 3 };

core::Result<std::string> FrameToJSON(const Frame& f, int include);
core::Result<std::string> MarshalFramesJSON(const Frames& frames);  // null entries as null
// Appends the document with both members; fails like FrameToJSON.
core::Status AppendFrameJSON(std::string& out, const Frame& f);

// Reads one document into f (schema fields are appended; values fill from field 0).
core::Status UnmarshalFrameJSON(std::string_view text, Frame& f);
// Appends one frame per element; null elements give empty frames.
core::Status UnmarshalFramesJSON(std::string_view text, Frames& frames);
// Reads the document at the reader's position; failures are recorded on the reader.
void ReadFrameJSON(JSONReader& r, Frame& f);

// How a frame held by another record is written and read.
struct FrameCodec {
  // No fields, no reference id and no metadata; the name is not looked at.
  static bool IsEmpty(const Frame& f);
  // The document with both members.
  static core::Status Encode(const Frame& f, std::string& out);
  // Reads into a new frame that replaces target on success; on failure the
  // reader holds the error and target is unchanged.
  static void Decode(Frame& target, JSONReader& r);
};

}  // namespace data
