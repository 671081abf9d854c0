/*
 * Builds zip bytes in one forward pass, so the output stream is never sought or read back. Content
 * goes through zip_compress, then the writer puts out a local header and the data, and collects
 * the matching directory record in memory. The running offset ties the two together: it gives each
 * record its header's position and, at the end, the directory's own. Entries come first, aliases
 * right after the entry they share, and finish() once, last; make_zip runs that order for a plain
 * list.
 */
#pragma once
// Hand-made zip archives for tests and benchmarks: every compression method the reader takes,
// names of any bytes, and deliberate faults (a wrong CRC, a false size, also one beyond 4 GiB in
// a zip64 field, the encryption flag, directory records that share one entry's data).

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin::test {

enum class ZipMethod : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Zstd = 93 };

struct ZipItem {
  ZipItem(std::string name_, std::string content_, ZipMethod method_ = ZipMethod::Deflate, bool utf8_ = true,
          bool encrypted_ = false, std::optional<std::uint32_t> crc_ = std::nullopt,
          std::optional<std::uint64_t> size_ = std::nullopt)
      : name(std::move(name_)),
        content(std::move(content_)),
        method(method_),
        utf8(utf8_),
        encrypted(encrypted_),
        crc(crc_),
        size(size_) {}

  std::string name;  // stored as given, NULs and all
  std::string content;
  ZipMethod method = ZipMethod::Deflate;
  bool utf8 = true;
  // Sets only the header flag; the data is written without encryption.
  bool encrypted = false;
  std::optional<std::uint32_t> crc;   // a false CRC-32 in place of the real one
  std::optional<std::uint64_t> size;  // a false uncompressed size; from 4 GiB on in a zip64 field
};

// Gives the bare compressed stream. A method value outside the enumerators falls through to the
// last return, so its bytes go in unchanged under that method number.
inline std::string zip_compress(ZipMethod method, const std::string& data) {
  switch (method) {
    case ZipMethod::Stored:
      return data;
    case ZipMethod::Deflate: {
      z_stream s{};
      // Negative window bits give raw deflate with no zlib header or checksum, as zip entries
      // require.
      if (deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflate");
      // With room for the worst case, the single Z_FINISH call below can complete the stream.
      std::string out(deflateBound(&s, data.size()), '\0');
      s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      s.avail_in = static_cast<uInt>(data.size());
      s.next_out = reinterpret_cast<Bytef*>(out.data());
      s.avail_out = static_cast<uInt>(out.size());
      deflate(&s, Z_FINISH);
      out.resize(s.total_out);
      deflateEnd(&s);
      return out;
    }
    case ZipMethod::Bzip2: {
      // Goes in as the capacity and comes back as the length written. 1000 bytes of input get 1000
      // + 10 + 600 = 1610 bytes of room.
      unsigned length = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
      std::string out(length, '\0');
      if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(data.data()),
                                   static_cast<unsigned>(data.size()), 9, 0, 0) != BZ_OK) {
        throw std::runtime_error("bzip2");
      }
      out.resize(length);
      return out;
    }
    case ZipMethod::Zstd: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
      if (ZSTD_isError(n) != 0U) throw std::runtime_error("zstd");
      out.resize(n);
      return out;
    }
  }
  return data;
}

// Writes local headers and data as entries are added, the central directory at finish().
class ZipWriter {
 public:
  explicit ZipWriter(std::ostream& out) : out_(out) {}

  void add(const ZipItem& item) { add_compressed(item, zip_compress(item.method, item.content)); }

  // An entry whose compressed bytes are given as they are.
  void add_compressed(const ZipItem& item, const std::string& compressed) {
    // The checksum covers the uncompressed content, so it does not depend on the compressed bytes
    // passed in.
    const auto crc = item.crc.value_or(static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(item.content.data()), item.content.size())));
    const std::uint64_t size = item.size.value_or(item.content.size());
    // A UTF-8 name on an entry marked encrypted gives 0x0801.
    std::uint16_t flags = item.utf8 ? 0x0800 : 0;
    if (item.encrypted) flags |= 0x0001;
    const auto method = static_cast<std::uint16_t>(item.method);

    std::string local;
    u32(local, 0x04034b50);
    u16(local, 20);
    u16(local, flags);
    u16(local, method);
    u32(local, 0);
    u32(local, crc);
    u32(local, static_cast<std::uint32_t>(compressed.size()));
    // A size too big for the field becomes 0xFFFFFFFF; the true 64-bit value goes only into the
    // directory record.
    u32(local, static_cast<std::uint32_t>(std::min<std::uint64_t>(size, 0xFFFFFFFF)));
    u16(local, static_cast<std::uint16_t>(item.name.size()));
    u16(local, 0);
    local += item.name;

    // Taken before offset_ moves on, so the record points at the start of this local header.
    last_ = Record{flags, method, crc, compressed.size(), size, offset_};
    add_record(item.name);

    out_.write(local.data(), static_cast<std::streamsize>(local.size()));
    out_.write(compressed.data(), static_cast<std::streamsize>(compressed.size()));
    offset_ += local.size() + compressed.size();
  }

  // One more directory record, under another name, for the data of the entry added last.
  void add_alias(const std::string& name) { add_record(name); }

  // By now offset_ is the sum of all headers and data, which is where the directory begins. Counts
  // and offsets go into 16-bit and 32-bit fields, so an archive must stay within 65535 records.
  void finish() {
    out_.write(central_.data(), static_cast<std::streamsize>(central_.size()));
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    u16(end, static_cast<std::uint16_t>(count_));
    u16(end, static_cast<std::uint16_t>(count_));
    u32(end, static_cast<std::uint32_t>(central_.size()));
    u32(end, static_cast<std::uint32_t>(offset_));
    u16(end, 0);
    out_.write(end.data(), static_cast<std::streamsize>(end.size()));
    out_.flush();
  }

 private:
  static void u16(std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
  }
  // Low byte first whatever the host's byte order: 0x04034b50 comes out as 50 4b 03 04.
  static void u32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

  struct Record {
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };

  // Describes whatever last_ holds, so an entry must have been added before. Only the name differs
  // between an entry and its aliases.
  void add_record(const std::string& name) {
    // 0xFFFFFFFF itself counts too, since in the 32-bit field that value means "look in the extra
    // field".
    const bool zip64 = last_.size >= 0xFFFFFFFF;
    u32(central_, 0x02014b50);
    u16(central_, 0x031e);
    u16(central_, 20);
    u16(central_, last_.flags);
    u16(central_, last_.method);
    u32(central_, 0);
    u32(central_, last_.crc);
    u32(central_, static_cast<std::uint32_t>(last_.compressed));
    u32(central_, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(last_.size));
    u16(central_, static_cast<std::uint16_t>(name.size()));
    // The extra field is a 2-byte tag, a 2-byte length and the 8-byte size. A size of 5 GiB,
    // 0x140000000, is stored there as 00 00 00 40 01 00 00 00.
    u16(central_, zip64 ? 12 : 0);
    u16(central_, 0);
    u16(central_, 0);
    u16(central_, 0);
    // The Unix mode, a regular file with 0644, sits in the upper half of the external attributes.
    u32(central_, 0100644U << 16);
    u32(central_, static_cast<std::uint32_t>(last_.offset));
    central_ += name;
    if (zip64) {
      u16(central_, 0x0001);
      u16(central_, 8);
      for (int i = 0; i < 8; ++i) central_.push_back(static_cast<char>((last_.size >> (8 * i)) & 0xFF));
    }
    ++count_;
  }

  // Held by reference, so the stream must outlive the writer.
  std::ostream& out_;
  std::string central_;
  // Counted from the writer's first byte, not from the stream's own position.
  std::uint64_t offset_ = 0;
  std::size_t count_ = 0;
  Record last_;
};

// An empty list still gives a valid archive: just the 22-byte end record.
inline std::string make_zip(const std::vector<ZipItem>& items) {
  std::ostringstream out;
  ZipWriter writer(out);
  for (const auto& item : items) writer.add(item);
  writer.finish();
  return out.str();
}

}  // namespace quorin::test
