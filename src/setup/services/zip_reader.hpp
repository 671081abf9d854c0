#pragma once
// A reader of zip archives over their central directory: the entries in the directory's order,
// each decompressed as a stream (stored, deflate, bzip2, zstd) and checked against its CRC-32
// and declared size. Neither the archive nor an entry is ever held whole in memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "services/process/unique_fd.hpp"

namespace quorin::setup {

struct ZipEntryInfo {
  // The stored name decoded to UTF-8: as UTF-8 when the entry is flagged so, else as code page 437.
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::uint64_t local_header_offset = 0;

  // A folder entry: the name ends with "/" or "\".
  [[nodiscard]] bool is_dir() const;
};

class ZipEntryReader;

class ZipArchive {
 public:
  // Reads the archive's directory from an open file. The error is the cause alone (not a zip
  // archive, a damaged directory, ...), for the caller to put behind its own prefix.
  [[nodiscard]] static Expected<ZipArchive> open(process::UniqueFd file);

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] const ZipEntryInfo& entry(std::size_t index) const { return entries_[index]; }

  // A stream of the entry's decompressed content. Fails for an entry that cannot be read at
  // all: encrypted, an unknown method, a damaged local header.
  [[nodiscard]] Expected<ZipEntryReader> open_entry(std::size_t index) const;

 private:
  ZipArchive(std::shared_ptr<const process::UniqueFd> file, std::uint64_t data_end,
             std::vector<ZipEntryInfo> entries)
      : file_(std::move(file)), data_end_(data_end), entries_(std::move(entries)) {}

  std::shared_ptr<const process::UniqueFd> file_;
  std::uint64_t data_end_ = 0;  // where the central directory starts: no entry data lies beyond
  std::vector<ZipEntryInfo> entries_;
};

class ZipEntryReader {
 public:
  class Decoder;

  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills out with the next decompressed bytes and answers how many; 0 at the end, once the
  // content's size and CRC-32 matched the directory's. Fails on damaged data, a checksum
  // mismatch, or content that runs past the declared size.
  [[nodiscard]] Expected<std::size_t> read(std::span<char> out);

 private:
  friend class ZipArchive;
  explicit ZipEntryReader(std::unique_ptr<Decoder> decoder);
  std::unique_ptr<Decoder> decoder_;
};

}  // namespace quorin::setup
