/*
 * Vocabulary shared by the overlay manager and its callers: rectangles and
 * the keys of tracked areas. Header only, so the channel can name these
 * without linking the tracking library.
 */
#ifndef QV_HTML5MMR_TRACKING_TRACKTYPES_H
#define QV_HTML5MMR_TRACKING_TRACKTYPES_H

#include <cstdint>
#include <string>
#include <tuple>

struct RtRect {
   int32_t left = 0;
   int32_t top = 0;
   int32_t right = 0;
   int32_t bottom = 0;
};

/* The key of a tracked area: the browser connection's socket id, then a
 * further name chosen by the caller (empty for the channel's own calls).
 * Ordered by id, then by name byte-wise. */
struct TrackAreaId {
   uint32_t instanceId = 0;
   std::string name;

   bool operator<(const TrackAreaId &other) const
   {
      return std::tie(instanceId, name) < std::tie(other.instanceId, other.name);
   }
   bool operator==(const TrackAreaId &other) const
   {
      return instanceId == other.instanceId && name == other.name;
   }
};

enum TrackMode : uint32_t {
   TRACK_MODE_SINGLE = 1,
   TRACK_MODE_MULTI_REGIONS = 2,
   TRACK_MODE_CONTENT_RECT = 3,
};

/* Passed through to the overlay manager; nothing interprets its values. */
enum CustomClipRectOperation : int32_t {
   CUSTOM_CLIP_RECT_NONE = 0,
};

#endif
