/*
 * Carries one pipe's output from a child to the enabled sinks, each on its own detached thread.
 * The reader cuts every read into lines, packs them into one immutable batch and sends the same
 * shared pointer down each sink's channel. Each sink loops on receive until its channel closes or
 * the shared stop flag is seen, and then drops its receiving end. Sinks are started before the
 * reader, so the reader's channel list is complete from its first batch. The thread group ties all
 * of them to the returned result.
 */
#include "services/process/output_pipeline.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "core/platform/console.hpp"
#include "core/platform/os_error.hpp"
#include "core/types/utf8.hpp"
#include "services/process/channel.hpp"
#include "services/process/child.hpp"
#include "services/process/log_file_sink.hpp"

namespace quorin::process {

namespace {

// The lines of one read, held once and shared by every sink: the reader allocates per read,
// not per line, and no sink waits for another to copy its lines.
class LineBatch {
 public:
  // The hint is the byte count of the read. A batch may outgrow it, through text carried over from
  // an earlier read or three-byte replacement characters, and the string then reallocates.
  explicit LineBatch(std::size_t bytes_hint) { bytes_.reserve(bytes_hint); }
  void add(std::string_view line);
  [[nodiscard]] std::size_t size() const { return ends_.size(); }
  [[nodiscard]] bool empty() const { return ends_.empty(); }
  [[nodiscard]] std::string_view operator[](std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(begin, ends_[i] - begin);
  }

 private:
  std::string bytes_;
  std::vector<std::size_t> ends_;
};
using BatchPtr = std::shared_ptr<const LineBatch>;
using LineChannel = Channel<BatchPtr>;

template <class F>
bool start_thread(const std::shared_ptr<ThreadGroup>& group, F body) {
  if (start_detached(group, std::move(body))) return true;
  platform::err_line("Failed to start output pipeline thread: " + platform::os_error(EAGAIN));
  return false;
}

std::string shown(const std::optional<std::string>& prefix, std::string_view line) {
  if (!prefix) return std::string(line);
  std::string text;
  text.reserve(prefix->size() + 3 + line.size());
  text.append("[").append(*prefix).append("] ").append(line);
  return text;
}

// Most output is plain ASCII: it needs no decoding, only a copy.
bool is_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    // Copied out because the bytes need not be aligned for a 64-bit load. The mask tests the top
    // bit of eight bytes at once, whatever the byte order.
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) return false;
  }
  for (; i < bytes.size(); ++i) {
    if ((static_cast<unsigned char>(bytes[i]) & 0x80U) != 0) return false;
  }
  return true;
}

void LineBatch::add(std::string_view line) {
  if (is_ascii(line)) {
    bytes_.append(line);
  } else {
    bytes_.append(utf8::lossy(line));
  }
  // Taken after the append, since replacement can change the length. An empty line repeats the
  // previous end and so still counts as a line.
  ends_.push_back(bytes_.size());
}

auto add_to(LineBatch& batch) {
  return [&batch](std::string_view line) {
    batch.add(line);
    return true;
  };
}

void reader_thread(UniqueFd pipe, const SharedStopFlag& stop,
                   std::vector<std::shared_ptr<LineChannel>> channels) {
  LineSplitter splitter;
  std::vector<char> buffer(kReadBufferBytes);
  bool at_end = false;
  while (!at_end) {
    const ssize_t n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    auto lines = std::make_shared<LineBatch>(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n <= 0) {
      // A read error other than an interruption ends the reader like the end of the pipe,
      // so an error that repeats can never make it spin.
      at_end = true;
      (void)splitter.finish(add_to(*lines));
    } else {
      (void)splitter.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)), add_to(*lines));
    }
    // A read that completes no line sends nothing. At the end of the pipe this goes back to the
    // loop condition, which then ends the loop.
    if (lines->empty()) continue;
    // A stop seen before a line drops that line and everything after it.
    if (stop && stop->is_requested()) break;
    // Const from here on, so the sinks can read the batch from several threads without a lock.
    BatchPtr shared = std::move(lines);
    for (auto& channel : channels) (void)channel->send(shared);  // a sink that has ended is skipped
  }
  pipe.reset();
  // Lets the sinks leave their receive loops; without it they would wait for more batches and the
  // group would never finish.
  for (auto& c : channels) c->close();
}

bool stopped(const SharedStopFlag& stop) { return stop && stop->is_requested(); }

void stream_sink(LineChannel& channel, const SharedStopFlag& stop, AppHandle& app,
                 events::Event<events::Text> event, const std::optional<std::string>& prefix) {
  std::vector<BatchPtr> batches;
  while (channel.receive(batches)) {
    for (const auto& batch : batches) {
      for (std::size_t i = 0; i < batch->size(); ++i) {
        if (stopped(stop)) return channel.drop_receiver();
        const auto send = [&] { app.emit(event, shown(prefix, (*batch)[i])); };
        if (!stop) {
          send();
        } else if (!stop->unless_requested(send)) {
          // The stop came after the check above but before the event was emitted.
          return channel.drop_receiver();
        }
      }
    }
  }
}

void terminal_sink(LineChannel& channel, const SharedStopFlag& stop, bool is_stderr,
                   const std::optional<std::string>& prefix) {
  // The prefix holds outside text (a nickname): it must not end the printed line.
  std::optional<std::string> shown_prefix;
  if (prefix) shown_prefix = platform::escaped(*prefix);
  std::vector<BatchPtr> batches;
  while (channel.receive(batches)) {
    for (const auto& batch : batches) {
      for (std::size_t i = 0; i < batch->size(); ++i) {
        if (stopped(stop)) return channel.drop_receiver();
        const std::string text = shown(shown_prefix, (*batch)[i]);
        if (is_stderr) {
          platform::err_line(text);
        } else {
          platform::out_line(text);
        }
      }
    }
  }
}

void file_sink(LineChannel& channel, const SharedStopFlag& stop, const std::string& path,
               const std::optional<std::string>& prefix) {
  LogFileSink sink(path, prefix);
  std::vector<BatchPtr> batches;
  std::vector<std::string_view> lines;
  while (channel.receive(batches)) {
    for (const auto& batch : batches) {
      lines.clear();
      bool stop_seen = false;
      for (std::size_t i = 0; i < batch->size() && !stop_seen; ++i) {
        stop_seen = stopped(stop);
        if (!stop_seen) lines.push_back((*batch)[i]);
      }
      sink.write_lines(lines);
      if (stop_seen) return channel.drop_receiver();
    }
  }
}

}  // namespace

Done spawn_output_pipeline(UniqueFd pipe, AppHandle& app, SharedStopFlag stop, OutputSinkConfig config) {
  if (!pipe) return Done{};
  auto group = std::make_shared<ThreadGroup>();
  // A hold for this function itself, given back by finish() below, so the group cannot count as
  // done while threads are still being started.
  group->add();

  std::vector<std::shared_ptr<LineChannel>> channels;
  auto add_sink = [&](auto body) {
    auto channel = std::make_shared<LineChannel>();
    if (start_thread(group, [channel, body = std::move(body)]() mutable { body(*channel); })) {
      // Only a channel whose thread runs is kept; otherwise batches would pile up in an unbounded
      // queue that nobody reads.
      channels.push_back(std::move(channel));
    }
  };
  if (config.stream_event) {
    add_sink([stop, app = &app, event = *config.stream_event, prefix = config.prefix](LineChannel& c) {
      stream_sink(c, stop, *app, event, prefix);
    });
  }
  if (config.file_path) {
    add_sink([stop, path = *config.file_path, prefix = config.prefix](LineChannel& c) {
      file_sink(c, stop, path, prefix);
    });
  }
  if (config.terminal) {
    add_sink([stop, is_stderr = config.is_stderr, prefix = config.prefix](LineChannel& c) {
      terminal_sink(c, stop, is_stderr, prefix);
    });
  }

  // Shared so that the pipe can still be closed here when the thread does not start. With no sink
  // at all the reader still runs and discards the lines, which keeps the child from blocking on a
  // full pipe.
  auto shared_pipe = std::make_shared<UniqueFd>(std::move(pipe));
  if (!start_thread(group, [shared_pipe, stop, channels]() mutable {
        reader_thread(std::move(*shared_pipe), stop, std::move(channels));
      })) {
    // Without a reader nobody drains the pipe: close it so the child sees a broken pipe rather
    // than stalling, and let the sinks end.
    shared_pipe->reset();
    for (auto& c : channels) c->close();
  }
  group->finish();
  return group->done();
}

}  // namespace quorin::process
