/*
 * Lists a zip archive's entries from its central directory and decompresses single entries as
 * streams. ZipArchive::open finds the end record at the file's tail, parses the directory into
 * ZipEntryInfo records and refuses entries that overlap. open_entry then checks one entry's local
 * header and picks a decoder by its method. The decoders share one control path: read calls the
 * virtual produce, which pulls compressed bytes through fill, and read itself counts and checksums
 * what comes out. Archive and decoders share one descriptor and read with pread, so they never
 * disturb each other's position. Size and CRC-32 are settled only when a read reaches the end.
 */
#include "setup/services/zip_reader.hpp"

#include <bzlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "core/platform/os_error.hpp"
#include "core/types/utf8.hpp"

namespace quorin::setup {

namespace {

// Record signatures as they read once their four bytes are taken in little-endian order: the bytes
// 50 4B 05 06 give 0x06054b50.
constexpr std::uint32_t kEndOfDirectory = 0x06054b50;
constexpr std::uint32_t kZip64EndOfDirectory = 0x06064b50;
constexpr std::uint32_t kZip64Locator = 0x07064b50;
constexpr std::uint32_t kDirectoryHeader = 0x02014b50;
constexpr std::uint32_t kLocalHeader = 0x04034b50;
// Sizes of the records' fixed parts; names, extra fields and comments follow these and are
// measured by length fields inside them.
constexpr std::size_t kEndOfDirectorySize = 22;
constexpr std::size_t kDirectoryHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// The comment length is a 16-bit field, so the end record begins at most 22 + 65535 = 65557 bytes
// before the end of the file.
constexpr std::size_t kMaxCommentSize = 0xFFFF;
constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint16_t kMethodAes = 99;
constexpr std::size_t kInputChunk = 64 * 1024;

// Code page 437, bytes 0x80 to 0xFF.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x00B2, 0x25A0};

// Bytes below 0x80 pass unchanged and the rest are looked up from index 0 on: byte 0x82 takes
// kCp437High[2], 0x00E9. The output can outgrow the reserved size, since a high byte needs more
// than one byte in UTF-8.
std::string decode_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out.push_back(c);
    } else {
      utf8::append(out, kCp437High[byte - 0x80]);
    }
  }
  return out;
}

// Little-endian fields of a record held in memory; reading past the end gives zeros and marks
// the cursor as overrun, which the caller checks once.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}
  // Joins width bytes, lowest first; width must be at most 8 to fit the result. The cast to
  // unsigned char stops a byte of 0x80 or more from being sign-extended over the higher bits. On a
  // short record pos_ moves to the end, so later non-empty reads give zeros too.
  std::uint64_t take(std::size_t width) {
    if (width > bytes_.size() - std::min(pos_, bytes_.size())) {
      overrun_ = true;
      pos_ = bytes_.size();
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    }
    pos_ += width;
    return value;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  // The view points into the cursor's own source, so it is valid only as long as that buffer
  // lives. It keeps pos_ at or below the size, which remaining() relies on for its subtraction.
  std::string_view bytes(std::size_t n) {
    if (n > bytes_.size() - std::min(pos_, bytes_.size())) {
      overrun_ = true;
      pos_ = bytes_.size();
      return {};
    }
    auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { (void)bytes(n); }
  [[nodiscard]] bool overrun() const { return overrun_; }
  [[nodiscard]] std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

// Reads exactly length bytes at offset; the cause on failure.
Expected<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
  // The whole length is allocated before any byte is read, so callers bound it first: by a fixed
  // record size or by checks against the file size.
  std::string buffer(length, '\0');
  std::size_t done = 0;
  while (done < length) {
    // pread may return fewer bytes than asked, so the loop goes on from done. A signal that
    // interrupts the call is retried, and 0 means that the file ended early.
    const ssize_t n = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(platform::os_error(errno));
    }
    if (n == 0) return err("unexpected end of archive");
    done += static_cast<std::size_t>(n);
  }
  return buffer;
}

// Applies a zip64 extended-information field to the sizes and offset that were saturated.
bool apply_zip64_extra(std::string_view extra, ZipEntryInfo& entry, bool size_full, bool csize_full,
                       bool offset_full) {
  Cursor c(extra);
  // Each extra field is a 2-byte id, a 2-byte length and its data; up to three stray bytes at the
  // end are ignored. A field that claims more than is left fails the entry even when no value was
  // saturated.
  while (c.remaining() >= 4) {
    const std::uint16_t id = c.u16();
    const std::uint16_t length = c.u16();
    Cursor field(c.bytes(length));
    if (c.overrun()) return false;
    if (id != 0x0001) continue;
    // The field holds 64-bit values just for the saturated ones, in this fixed order. With only
    // the offset saturated, its first 8 bytes are the offset, so reading an unsaturated size here
    // would shift the rest.
    if (size_full) entry.size = field.u64();
    if (csize_full) entry.compressed_size = field.u64();
    if (offset_full) entry.local_header_offset = field.u64();
    return !field.overrun();
  }
  // With no zip64 field the entry stands only if nothing was saturated; otherwise 0xFFFFFFFF would
  // be taken for a real size or offset.
  return !(size_full || csize_full || offset_full);
}

// The directory's place as the end record declares it. The values are unchecked here;
// ZipArchive::open tests them against record_start before it reads or reserves anything.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t record_start = 0;  // where the end record (or its zip64 form) begins
};

Expected<Directory> find_directory(int fd, std::uint64_t file_size) {
  if (file_size < kEndOfDirectorySize) return err("not a zip archive (too short)");
  const std::uint64_t tail_size = std::min<std::uint64_t>(file_size, kEndOfDirectorySize + kMaxCommentSize);
  auto tail = read_at(fd, file_size - tail_size, static_cast<std::size_t>(tail_size));
  if (!tail) return std::move(tail).take_error();
  const std::string_view bytes = *tail;

  // The last end record whose comment reaches exactly to the end of the file.
  std::optional<std::size_t> found;
  // Goes backwards from the last place where a whole end record fits. The post-decrement lets the
  // body see position 0 and still stops the unsigned counter: a 22-byte tail starts at 1 and tests
  // 0.
  for (std::size_t pos = bytes.size() - kEndOfDirectorySize + 1; pos-- > 0;) {
    Cursor c(bytes.substr(pos));
    if (c.u32() != kEndOfDirectory) continue;
    c.skip(16);
    const std::uint16_t comment = c.u16();
    // The signature bytes may also occur inside a comment or in entry data, so the comment length
    // must fit as well. In a 100-byte file with a 10-byte comment only position 68 passes: 68 + 22
    // + 10 = 100.
    if (pos + kEndOfDirectorySize + comment == bytes.size()) {
      found = pos;
      break;
    }
  }
  if (!found) return err("not a zip archive (no end of central directory record)");

  Cursor c(bytes.substr(*found));
  c.skip(4);
  const std::uint16_t disk = c.u16();
  const std::uint16_t directory_disk = c.u16();
  const std::uint16_t entries_here = c.u16();
  const std::uint16_t entries = c.u16();
  const std::uint32_t size = c.u32();
  const std::uint32_t offset = c.u32();
  // found counts from the start of the tail, so the tail's own offset is added: in a file of
  // 100000 bytes the tail starts at 34443, and a record found at 65535 lies at 99978.
  Directory dir{entries, size, offset, file_size - tail_size + *found};

  // A field at its maximum may mean that the real value is in the zip64 record, whose 20-byte
  // locator sits directly before the end record. Without a locator the plain values stand, as
  // 65535 can also be a true count.
  const bool saturated = entries == 0xFFFF || size == 0xFFFFFFFF || offset == 0xFFFFFFFF;
  if (saturated && dir.record_start >= 20) {
    auto locator = read_at(fd, dir.record_start - 20, 20);
    if (!locator) return std::move(locator).take_error();
    Cursor l(*locator);
    if (l.u32() == kZip64Locator) {
      l.skip(4);
      const std::uint64_t record = l.u64();
      // The 56-byte record must end at or before the locator. With the end record at 1000 the
      // locator is at 980, so the record may start at 924 at the latest. The first test keeps the
      // subtraction in the second from wrapping.
      if (record > dir.record_start - 20 || dir.record_start - 20 - record < 56) {
        return err("damaged zip64 end of central directory locator");
      }
      auto zip64 = read_at(fd, record, 56);
      if (!zip64) return std::move(zip64).take_error();
      Cursor z(*zip64);
      if (z.u32() != kZip64EndOfDirectory) return err("damaged zip64 end of central directory record");
      z.skip(8 + 2 + 2);
      const std::uint32_t disk64 = z.u32();
      const std::uint32_t directory_disk64 = z.u32();
      const std::uint64_t entries_here64 = z.u64();
      dir.entries = z.u64();
      dir.size = z.u64();
      dir.offset = z.u64();
      // The directory must now end before the zip64 record, which comes earlier in the file than
      // the plain end record.
      dir.record_start = record;
      if (disk64 != 0 || directory_disk64 != 0 || entries_here64 != dir.entries) {
        return err("multi-disk archives are not supported");
      }
      return dir;
    }
  }
  if (disk != 0 || directory_disk != 0 || entries_here != entries) {
    return err("multi-disk archives are not supported");
  }
  return dir;
}

// Two entries whose bytes in the archive overlap would let a small archive unpack into far more
// than it holds (many directory records that all point at one large entry). An entry takes at
// least its local header and its compressed data, from its local header's offset on.
Status check_entries_apart(const std::vector<ZipEntryInfo>& entries) {
  struct Span {
    std::uint64_t begin;
    std::uint64_t end;
    std::size_t index;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ZipEntryInfo& entry = entries[i];
    const std::uint64_t room = kMax - entry.local_header_offset;
    // Offset and size can be any 64-bit values after zip64, so an end that would pass the maximum
    // is held at the maximum; a wrapped sum would look like a short span and hide an overlap.
    const std::uint64_t end = room < kLocalHeaderSize || room - kLocalHeaderSize < entry.compressed_size
                                  ? kMax
                                  : entry.local_header_offset + kLocalHeaderSize + entry.compressed_size;
    spans.push_back({entry.local_header_offset, end, i});
  }
  // Sorting by start makes one pass enough, and the stable order names entries with equal offsets
  // in directory order in the error.
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::size_t reaching = 0;  // of the spans so far, the one that reaches furthest
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].begin < spans[reaching].end) {
      return err("entries overlap in the archive (" + entries[spans[reaching].index].name + " and " +
                 entries[spans[i].index].name + ")");
    }
    if (spans[i].end > spans[reaching].end) reaching = i;
  }
  return {};
}

}  // namespace

// The test for an empty name comes first because back() on an empty string is undefined.
bool ZipEntryInfo::is_dir() const { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

// Takes over the descriptor, which is closed on a failed return. A regular file is required
// because the directory is located from the file's size and read at offsets.
Expected<ZipArchive> ZipArchive::open(process::UniqueFd file) {
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return err(platform::os_error(errno));
  if (!S_ISREG(info.st_mode)) return err("not a zip archive (not a regular file)");
  const auto file_size = static_cast<std::uint64_t>(info.st_size);

  auto dir = find_directory(file.get(), file_size);
  if (!dir) return std::move(dir).take_error();
  // Offset first, then size against what is left: adding the two could wrap for huge zip64 values.
  // This also bounds the directory read below by the file size.
  if (dir->offset > dir->record_start || dir->size > dir->record_start - dir->offset) {
    return err("central directory lies outside the archive");
  }
  // Every entry takes at least 46 bytes, so a directory of 100 bytes can hold two at most. Without
  // this limit a false count would drive the reserve below to a huge allocation.
  if (dir->entries > dir->size / kDirectoryHeaderSize)
    return err("central directory is too short for its entries");

  auto raw = read_at(file.get(), dir->offset, static_cast<std::size_t>(dir->size));
  if (!raw) return std::move(raw).take_error();
  Cursor c(*raw);
  std::vector<ZipEntryInfo> entries;
  entries.reserve(static_cast<std::size_t>(dir->entries));
  for (std::uint64_t i = 0; i < dir->entries; ++i) {
    if (c.u32() != kDirectoryHeader) return err("damaged central directory (bad entry header)");
    ZipEntryInfo entry;
    c.skip(4);  // versions
    entry.flags = c.u16();
    entry.method = c.u16();
    c.skip(4);  // time and date
    entry.crc32 = c.u32();
    const std::uint32_t csize = c.u32();
    const std::uint32_t size = c.u32();
    const std::uint16_t name_length = c.u16();
    const std::uint16_t extra_length = c.u16();
    const std::uint16_t comment_length = c.u16();
    c.skip(2 + 2 + 4);  // disk, internal and external attributes
    const std::uint32_t offset = c.u32();
    const std::string_view name = c.bytes(name_length);
    const std::string_view extra = c.bytes(extra_length);
    c.skip(comment_length);
    // One test after the last field covers the whole entry, since an overrun anywhere in it stays
    // marked. It has to come before the zeros from a short read are stored.
    if (c.overrun()) return err("damaged central directory (truncated entry)");
    entry.compressed_size = csize;
    entry.size = size;
    entry.local_header_offset = offset;
    if (!apply_zip64_extra(extra, entry, size == 0xFFFFFFFF, csize == 0xFFFFFFFF, offset == 0xFFFFFFFF)) {
      return err("damaged central directory (bad zip64 field)");
    }
    entry.name = (entry.flags & kFlagUtf8) != 0 ? utf8::lossy(name) : decode_cp437(name);
    entries.push_back(std::move(entry));
  }
  if (auto apart = check_entries_apart(entries); !apart) return std::move(apart).take_error();
  // Shared ownership lets an entry reader go on after the archive object is gone; the file closes
  // with its last user.
  auto shared = std::make_shared<const process::UniqueFd>(std::move(file));
  return ZipArchive(std::move(shared), dir->offset, std::move(entries));
}

// ---- decompression ----

namespace {

// libbz2 reports a broken internal invariant through this function and then exits the whole
// process. Defining it here routes that report back to the entry being read: the decoder that
// called into libbz2 gets "bz internal error: N" and the program goes on.
thread_local std::jmp_buf* t_bz_escape = nullptr;
// Both variables are per thread, so decoders running on different threads cannot jump into each
// other's frames.
thread_local int t_bz_error = 0;

}  // namespace

}  // namespace quorin::setup

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name libbz2 calls
extern "C" void BZ2_bz__AssertH__fail(int errcode) {
  // The pointer is set only while BZ2_bzDecompress runs. A report from any other libbz2 call, such
  // as its init or end function, has no frame to jump to and ends the process.
  if (quorin::setup::t_bz_escape != nullptr) {
    quorin::setup::t_bz_error = errcode;
    std::longjmp(*quorin::setup::t_bz_escape, 1);
  }
  std::fprintf(stderr, "bz internal error: %d\n", errcode);
  std::_Exit(3);
}

namespace quorin::setup {

namespace {

// Runs BZ2_bzDecompress with an escape for libbz2's internal-error report. Nothing with a
// destructor lives in this frame, so jumping back into it is sound.
int bz_decompress_guarded(bz_stream* stream, int* internal_error) {
  std::jmp_buf escape;
  t_bz_escape = &escape;
  // setjmp answers 0 when called directly and 1 after the longjmp. Both ways out clear
  // t_bz_escape, because the buffer dies with this frame and a later jump to it would be
  // undefined.
  if (setjmp(escape) != 0) {
    t_bz_escape = nullptr;
    *internal_error = t_bz_error;
    return BZ_DATA_ERROR;
  }
  const int rc = BZ2_bzDecompress(stream);
  t_bz_escape = nullptr;
  return rc;
}

}  // namespace

// Base of the four decoders: it owns the compressed input window and the end-of-entry checks,
// while a subclass only turns input into output. It keeps its own copy of the entry's record, so
// it does not depend on the archive's list.
class ZipEntryReader::Decoder {
 public:
  Decoder(std::shared_ptr<const process::UniqueFd> file, std::uint64_t start, const ZipEntryInfo& info)
      : file_(std::move(file)), next_(start), left_(info.compressed_size), info_(info) {}
  virtual ~Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // A 10-byte entry read through an 8-byte buffer gives 8, then 2, then 0, and size and checksum
  // are compared only on that third call. So a caller must read on to 0 before it relies on the
  // content. An empty buffer also gives 0, but without ending the entry.
  [[nodiscard]] Expected<std::size_t> read(std::span<char> out) {
    if (finished_ || out.empty()) return std::size_t{0};
    auto produced = produce(out);
    if (!produced) return produced;
    // written_ never passes the declared size, so the subtraction cannot wrap. Testing before the
    // bytes are counted stops an overlong entry at the first block that exceeds it.
    if (*produced > info_.size - written_) return err("content is longer than its declared size");
    crc_ = ::crc32_z(crc_, reinterpret_cast<const Bytef*>(out.data()), *produced);
    written_ += *produced;
    if (*produced == 0) {
      finished_ = true;
      if (written_ != info_.size) return err("content is shorter than its declared size");
      if (crc_ != info_.crc32) return err("checksum mismatch (CRC-32)");
    }
    return produced;
  }

 protected:
  // The next decompressed bytes; 0 once the compressed stream has ended.
  [[nodiscard]] virtual Expected<std::size_t> produce(std::span<char> out) = 0;

  // Refills the input buffer when it is used up; false when no compressed bytes are left.
  [[nodiscard]] Expected<bool> fill() {
    // Unconsumed bytes stay in place and are offered again; a new chunk replaces the buffer only
    // once it is used up. left_ starts at the compressed size, so reading never runs into the next
    // entry.
    if (in_pos_ < in_.size()) return true;
    if (left_ == 0) return false;
    const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left_, kInputChunk));
    in_.resize(chunk);
    std::size_t done = 0;
    while (done < chunk) {
      const ssize_t n =
          ::pread(file_->get(), in_.data() + done, chunk - done, static_cast<off_t>(next_ + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(platform::os_error(errno));
      }
      if (n == 0) return err("unexpected end of archive");
      done += static_cast<std::size_t>(n);
    }
    next_ += chunk;
    left_ -= chunk;
    in_pos_ = 0;
    return true;
  }
  [[nodiscard]] std::string_view input() const { return std::string_view(in_).substr(in_pos_); }
  void consume(std::size_t n) { in_pos_ += n; }

 private:
  std::shared_ptr<const process::UniqueFd> file_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::string in_;
  std::size_t in_pos_ = 0;
  ZipEntryInfo info_;
  std::uint64_t written_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
};

namespace {

class StoredDecoder final : public ZipEntryReader::Decoder {
 public:
  using Decoder::Decoder;

 private:
  // Copies at most what the window holds, so a large buffer is filled by several calls, and no
  // input left is the end of the content.
  Expected<std::size_t> produce(std::span<char> out) override {
    auto more = fill();
    if (!more) return std::move(more).take_error();
    if (!*more) return std::size_t{0};
    const std::size_t n = std::min(out.size(), input().size());
    std::memcpy(out.data(), input().data(), n);
    consume(n);
    return n;
  }
};

class DeflateDecoder final : public ZipEntryReader::Decoder {
 public:
  DeflateDecoder(std::shared_ptr<const process::UniqueFd> file, std::uint64_t start, const ZipEntryInfo& info)
      : Decoder(std::move(file), start, info) {
    // Negative window bits select raw deflate: zip entries carry no zlib header or trailer, and
    // the checksum is tested in read.
    ok_ = ::inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~DeflateDecoder() override {
    if (ok_) ::inflateEnd(&stream_);
  }
  DeflateDecoder(const DeflateDecoder&) = delete;
  DeflateDecoder& operator=(const DeflateDecoder&) = delete;

 private:
  Expected<std::size_t> produce(std::span<char> out) override {
    if (!ok_) return err("cannot start the deflate decoder");
    // Bytes left in the entry after the stream's end are not decoded; the next call gives 0, which
    // starts the final checks.
    if (ended_) return std::size_t{0};
    for (;;) {
      auto more = fill();
      if (!more) return std::move(more).take_error();
      const std::string_view in = input();
      // The pointers are set anew on every round because fill may have replaced the input buffer
      // and the caller's buffer may differ between calls.
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      stream_.avail_in = static_cast<uInt>(in.size());
      stream_.next_out = reinterpret_cast<Bytef*>(out.data());
      stream_.avail_out =
          static_cast<uInt>(std::min<std::size_t>(out.size(), std::numeric_limits<uInt>::max()));
      const int rc = ::inflate(&stream_, Z_NO_FLUSH);
      consume(in.size() - stream_.avail_in);
      const std::size_t produced = out.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return produced;
      }
      // Z_BUF_ERROR only means that no progress was possible with this input and output, so it is
      // not treated as damage.
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return err(std::string("damaged deflate data: ") + (stream_.msg != nullptr ? stream_.msg : "error"));
      }
      if (produced > 0) return produced;
      // inflate is called even with empty input, as it may still hold output. Only when that
      // yields nothing is the stream cut short. Returning 0 here instead would pass for a regular
      // end.
      if (!*more) return err("damaged deflate data: unexpected end of stream");
    }
  }

  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
};

class Bzip2Decoder final : public ZipEntryReader::Decoder {
 public:
  Bzip2Decoder(std::shared_ptr<const process::UniqueFd> file, std::uint64_t start, const ZipEntryInfo& info)
      : Decoder(std::move(file), start, info) {
    ok_ = ::BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK;
  }
  ~Bzip2Decoder() override {
    if (ok_) ::BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

 private:
  Expected<std::size_t> produce(std::span<char> out) override {
    if (!ok_) return err("cannot start the bzip2 decoder");
    if (ended_) return std::size_t{0};
    for (;;) {
      auto more = fill();
      if (!more) return std::move(more).take_error();
      const std::string_view in = input();
      stream_.next_in = const_cast<char*>(in.data());
      stream_.avail_in = static_cast<unsigned>(in.size());
      stream_.next_out = out.data();
      stream_.avail_out = static_cast<unsigned>(std::min<std::size_t>(out.size(), 1U << 30));
      int internal = 0;
      const int rc = bz_decompress_guarded(&stream_, &internal);
      consume(in.size() - stream_.avail_in);
      const std::size_t produced = out.size() - stream_.avail_out;
      // Tested before rc, since the guarded call also returns BZ_DATA_ERROR after an escape and
      // the internal number would be lost.
      if (internal != 0) return err("bz internal error: " + std::to_string(internal));
      if (rc == BZ_STREAM_END) {
        ended_ = true;
        return produced;
      }
      if (rc != BZ_OK) return err("damaged bzip2 data (error " + std::to_string(rc) + ")");
      if (produced > 0) return produced;
      // As with deflate, running out of input without an end marker is an error, never a quiet
      // end.
      if (!*more) return err("damaged bzip2 data: unexpected end of stream");
    }
  }

  bz_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
};

class ZstdDecoder final : public ZipEntryReader::Decoder {
 public:
  ZstdDecoder(std::shared_ptr<const process::UniqueFd> file, std::uint64_t start, const ZipEntryInfo& info)
      : Decoder(std::move(file), start, info), stream_(::ZSTD_createDStream()) {}
  // ZSTD_freeDStream accepts null, so a failed creation needs no flag here; produce reports it.
  ~ZstdDecoder() override { ::ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

 private:
  Expected<std::size_t> produce(std::span<char> out) override {
    if (stream_ == nullptr) return err("cannot start the zstd decoder");
    for (;;) {
      auto more = fill();
      if (!more) return std::move(more).take_error();
      const std::string_view in = input();
      // An entry may hold several frames in a row, so the end is a finished frame with no input
      // left. Asking zstd again at that point would start a new frame and clear frame_done_.
      if (in.empty() && frame_done_) return std::size_t{0};
      ZSTD_inBuffer source{in.data(), in.size(), 0};
      ZSTD_outBuffer target{out.data(), out.size(), 0};
      const std::size_t rc = ::ZSTD_decompressStream(stream_, &target, &source);
      consume(source.pos);
      if (::ZSTD_isError(rc) != 0U) return err(std::string("damaged zstd data: ") + ::ZSTD_getErrorName(rc));
      // 0 means that a frame is decoded and fully flushed; any other non-error value means that
      // more is to come. An entry with no compressed bytes never gets here with 0 and fails as an
      // unexpected end.
      frame_done_ = rc == 0;
      if (target.pos > 0) return target.pos;
      if (!*more && in.size() == source.pos) {
        if (frame_done_) return std::size_t{0};
        return err("damaged zstd data: unexpected end of stream");
      }
    }
  }

  ZSTD_DStream* stream_;
  bool frame_done_ = false;
};

}  // namespace

ZipEntryReader::ZipEntryReader(std::unique_ptr<Decoder> decoder) : decoder_(std::move(decoder)) {}
// The moves and the destructor are defined here because Decoder is incomplete in the header. A
// moved-from reader holds no decoder and must not be read.
ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

Expected<std::size_t> ZipEntryReader::read(std::span<char> out) { return decoder_->read(out); }

Expected<ZipEntryReader> ZipArchive::open_entry(std::size_t index) const {
  const ZipEntryInfo& info = entries_.at(index);
  if ((info.flags & kFlagEncrypted) != 0 || info.method == kMethodAes) {
    return err("encrypted entries are not supported");
  }
  if (info.method != kMethodStored && info.method != kMethodDeflate && info.method != kMethodBzip2 &&
      info.method != kMethodZstd) {
    return err("compression method " + std::to_string(info.method) + " is not supported");
  }
  // Entry data must end where the central directory starts, so data_end_ is the limit rather than
  // the file size.
  if (info.local_header_offset > data_end_ || data_end_ - info.local_header_offset < kLocalHeaderSize) {
    return err("local header lies outside the archive");
  }
  auto header = read_at(file_->get(), info.local_header_offset, kLocalHeaderSize);
  if (!header) return std::move(header).take_error();
  Cursor c(*header);
  if (c.u32() != kLocalHeader) return err("damaged local header");
  c.skip(22);
  // Skipping 22 bytes after the signature reaches the name and extra lengths. These come from the
  // local header, as they may differ from the directory's: offset 100, name 5 and extra 4 give 100
  // + 30 + 9 = 139.
  const std::uint64_t start = info.local_header_offset + kLocalHeaderSize + c.u16() + c.u16();
  if (start > data_end_ || info.compressed_size > data_end_ - start) {
    return err("entry data lies outside the archive");
  }
  if (info.method == kMethodStored && info.compressed_size != info.size) {
    return err("stored entry whose sizes differ");
  }
  std::unique_ptr<ZipEntryReader::Decoder> decoder;
  switch (info.method) {
    case kMethodStored:
      decoder = std::make_unique<StoredDecoder>(file_, start, info);
      break;
    case kMethodDeflate:
      decoder = std::make_unique<DeflateDecoder>(file_, start, info);
      break;
    case kMethodBzip2:
      decoder = std::make_unique<Bzip2Decoder>(file_, start, info);
      break;
    // Only zstd is left for the default, since unknown methods were refused above; a new method
    // has to be added to both places.
    default:
      decoder = std::make_unique<ZstdDecoder>(file_, start, info);
      break;
  }
  return ZipEntryReader(std::move(decoder));
}

}  // namespace quorin::setup
