/*
 * A PipeWire video source of the tests' own, for what Mutter never sends:
 * size changes, padded and short strides. It plays a list of phases, each a
 * number of frames of one size and row stride, renegotiating the format
 * between phases, and prints "node <id>" once its node exists.
 *
 * Usage: pwVideoSource WxH/STRIDE/FRAMES ...   (e.g. 1280x720/5120/20 800x600/3328/20)
 *
 * Pixels are BGRx; byte x of row y of phase p is PatternByte(p, y, x); the
 * bytes of a row past width * 4 (the padding) are 0xee. After the last phase
 * it starts again with the first, until it is stopped, so that a consumer that
 * lost a whole phase (a loaded machine) sees it again.
 */
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace {

struct Phase {
   uint32_t width, height, stride, frames;
};

struct Source {
   pw_main_loop *loop = nullptr;
   pw_stream *stream = nullptr;
   spa_source *timer = nullptr;
   std::vector<Phase> phases;
   size_t phase = 0;
   uint32_t framesInPhase = 0;
   bool streaming = false;
   bool announced = false;
   bool negotiating = false;
};

uint8_t
PatternByte(size_t phase, uint32_t y, uint32_t x)
{
   return (uint8_t)(phase * 40 + y * 3 + x);
}

const spa_pod *
BuildFormat(spa_pod_builder *builder, const Phase &phase)
{
   spa_rectangle size = SPA_RECTANGLE(phase.width, phase.height);
   spa_fraction rate = SPA_FRACTION(30, 1);
   return static_cast<const spa_pod *>(spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)));
}

void
on_param_changed(void *data, uint32_t id, const spa_pod *param)
{
   Source *source = static_cast<Source *>(data);
   if (id != SPA_PARAM_Format || param == nullptr) {
      return;
   }
   const Phase &phase = source->phases[source->phase];
   uint8_t storage[1024];
   spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
   // The stride of the buffers is at least the phase's rows; a short stride only goes into the chunks.
   uint32_t bufferStride = phase.stride > phase.width * 4 ? phase.stride : phase.width * 4;
   const spa_pod *params[1] = {static_cast<const spa_pod *>(spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
      SPA_POD_Int((int32_t)(bufferStride * phase.height)), SPA_PARAM_BUFFERS_stride, SPA_POD_Int((int32_t)bufferStride),
      SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
   pw_stream_update_params(source->stream, params, 1);
   source->negotiating = false;
}

void
on_state_changed(void *data, pw_stream_state, pw_stream_state state, const char *)
{
   Source *source = static_cast<Source *>(data);
   source->streaming = state == PW_STREAM_STATE_STREAMING;
   if (!source->announced && state >= PW_STREAM_STATE_PAUSED) {
      source->announced = true;
      printf("node %u\n", pw_stream_get_node_id(source->stream));
      fflush(stdout);
   }
}

void
Fill(Source *source, spa_buffer *buffer)
{
   const Phase &phase = source->phases[source->phase];
   spa_data &data = buffer->datas[0];
   uint8_t *bytes = static_cast<uint8_t *>(data.data);
   if (bytes == nullptr) {
      return;
   }
   uint32_t rowBytes = phase.width * 4;
   uint32_t step = phase.stride > rowBytes ? phase.stride : rowBytes;
   for (uint32_t y = 0; y < phase.height && (size_t)(y + 1) * step <= data.maxsize; y++) {
      uint8_t *row = bytes + (size_t)y * step;
      for (uint32_t x = 0; x < rowBytes; x++) {
         row[x] = PatternByte(source->phase, y, x);
      }
      memset(row + rowBytes, 0xee, step - rowBytes);
   }
   data.chunk->offset = 0;
   data.chunk->stride = (int32_t)phase.stride;
   data.chunk->size = step * phase.height;
}

void
on_tick(void *data, uint64_t)
{
   Source *source = static_cast<Source *>(data);
   if (!source->streaming || source->negotiating) {
      return;
   }
   pw_buffer *buffer = pw_stream_dequeue_buffer(source->stream);
   if (buffer == nullptr) {
      return;
   }
   Fill(source, buffer->buffer);
   pw_stream_queue_buffer(source->stream, buffer);
   pw_stream_trigger_process(source->stream);
   if (++source->framesInPhase >= source->phases[source->phase].frames && source->phases.size() > 1) {
      source->phase = (source->phase + 1) % source->phases.size();
      source->framesInPhase = 0;
      source->negotiating = true;
      uint8_t storage[1024];
      spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
      const spa_pod *params[1] = {BuildFormat(&builder, source->phases[source->phase])};
      pw_stream_update_params(source->stream, params, 1);
   }
}

const pw_stream_events kEvents = [] {
   pw_stream_events events = {};
   events.version = PW_VERSION_STREAM_EVENTS;
   events.state_changed = on_state_changed;
   events.param_changed = on_param_changed;
   return events;
}();

}  // namespace

int
main(int argc, char **argv)
{
   Source source;
   for (int i = 1; i < argc; i++) {
      Phase phase = {};
      if (sscanf(argv[i], "%ux%u/%u/%u", &phase.width, &phase.height, &phase.stride, &phase.frames) != 4 ||
          phase.width == 0 || phase.height == 0) {
         fprintf(stderr, "pwVideoSource: bad phase %s (WxH/STRIDE/FRAMES)\n", argv[i]);
         return 2;
      }
      source.phases.push_back(phase);
   }
   if (source.phases.empty()) {
      fprintf(stderr, "usage: pwVideoSource WxH/STRIDE/FRAMES ...\n");
      return 2;
   }
   pw_init(&argc, &argv);
   source.loop = pw_main_loop_new(nullptr);
   source.stream = pw_stream_new_simple(
      pw_main_loop_get_loop(source.loop), "qv-video-source",
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                        "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr),
      &kEvents, &source);
   uint8_t storage[1024];
   spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage, sizeof storage);
   const spa_pod *params[1] = {BuildFormat(&builder, source.phases[0])};
   pw_stream_connect(source.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                     static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
   source.timer = pw_loop_add_timer(pw_main_loop_get_loop(source.loop), on_tick, &source);
   timespec first = {0, 1}, interval = {0, 33 * 1000 * 1000};
   pw_loop_update_timer(pw_main_loop_get_loop(source.loop), source.timer, &first, &interval, false);
   pw_main_loop_run(source.loop);
   pw_stream_destroy(source.stream);
   pw_main_loop_destroy(source.loop);
   pw_deinit();
   return 0;
}
