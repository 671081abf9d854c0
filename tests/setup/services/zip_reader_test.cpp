/*
 * Builds small zip archives in memory with the test writer and checks what ZipArchive makes of
 * them. Most cases pass make_zip's bytes through memory_file into ZipArchive::open and, where
 * content matters, on to read_all, which drains one entry through its reader. Faults are expected
 * at three separate stages: opening the archive, opening an entry, and reading its content. The
 * expected error texts are compared exactly, so rewording a message in the reader fails these
 * tests.
 */
#include "setup/services/zip_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/zip_writer.hpp"

namespace quorin::setup {
namespace {

using test::make_zip;
using test::ZipItem;
using test::ZipMethod;

// The write leaves the descriptor's offset at the end of the bytes, and it is handed over like
// that. An empty string writes nothing and still passes the check, which gives a file of length
// zero.
process::UniqueFd memory_file(const std::string& bytes) {
  process::UniqueFd fd(::memfd_create("zip", MFD_CLOEXEC));
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

// The whole content of entry i, or the first error.
Expected<std::string> read_all(const ZipArchive& zip, std::size_t i, std::size_t chunk = 1000) {
  auto reader = zip.open_entry(i);
  if (!reader) return std::move(reader).take_error();
  std::string out;
  std::vector<char> buffer(chunk);
  // A count of 0 marks the end of the entry. An error part way drops the text gathered so far.
  // With the default chunk a 300000-byte entry takes at least 300 reads, so state carried between
  // reads is exercised too.
  for (;;) {
    auto n = reader->read(buffer);
    if (!n) return std::move(n).take_error();
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

// The numbers run 0, 919, 838 and so on, repeating only after 1000 lines, so the text compresses
// but is not one repeated byte. The same size gives the same text, and the final resize may cut
// the last line short.
std::string sample(std::size_t size) {
  std::string s;
  for (std::size_t i = 0; s.size() < size; ++i) s += "line " + std::to_string(i * 7919 % 1000) + "\n";
  s.resize(size);
  return s;
}

TEST(ZipReaderTest, EveryMethodRoundTripsInDirectoryOrder) {
  const std::string big = sample(300000);
  const std::vector<ZipItem> items = {
      {"stored.txt", "plain", ZipMethod::Stored}, {"deflate.txt", big, ZipMethod::Deflate},
      {"bzip2.txt", big, ZipMethod::Bzip2},       {"zstd.txt", big, ZipMethod::Zstd},
      {"empty.txt", "", ZipMethod::Deflate},      {"folder/", "", ZipMethod::Stored},
  };
  auto zip = ZipArchive::open(memory_file(make_zip(items)));
  ASSERT_TRUE(zip) << zip.error();
  ASSERT_EQ(zip->size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(zip->entry(i).name, items[i].name);
    auto content = read_all(*zip, i);
    ASSERT_TRUE(content) << items[i].name << ": " << content.error();
    EXPECT_EQ(*content, items[i].content) << items[i].name;
  }
  EXPECT_TRUE(zip->entry(5).is_dir());
  EXPECT_FALSE(zip->entry(0).is_dir());
}

TEST(ZipReaderTest, NamesWithoutTheUtf8FlagAreCodePage437) {
  // Byte 0x82 is é in code page 437, which becomes C3 A9 in UTF-8. The trailing backslash stays in
  // the name and still marks a folder. The second item carries the flag, so its bytes must come
  // through unchanged.
  ZipItem item{"caf\x82\\", "", ZipMethod::Stored};
  item.utf8 = false;
  auto zip = ZipArchive::open(memory_file(make_zip({item, {"\xC3\xA9t\xC3\xA9", "x"}})));
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->entry(0).name, "caf\xC3\xA9\\");
  EXPECT_TRUE(zip->entry(0).is_dir());
  EXPECT_EQ(zip->entry(1).name, "\xC3\xA9t\xC3\xA9");
}

TEST(ZipReaderTest, DamagedContentFailsWhileReading) {
  const std::string text = sample(20000);
  struct Case {
    const char* what;
    ZipItem item;
    const char* error;
  };
  // The last two values of an item override the checksum and the declared size. The text is 20000
  // bytes, so declaring 100 or 10 makes it too long and 50000 makes it too short.
  const std::vector<Case> cases = {
      {"wrong crc", {"a", text, ZipMethod::Deflate, true, false, 0x12345678U}, "checksum mismatch (CRC-32)"},
      {"wrong crc, zstd", {"a", text, ZipMethod::Zstd, true, false, 1U}, "checksum mismatch (CRC-32)"},
      // A bomb: far more content than the directory declares.
      {"longer than declared",
       {"a", text, ZipMethod::Deflate, true, false, std::nullopt, 100},
       "content is longer than its declared size"},
      {"longer than declared, bzip2",
       {"a", text, ZipMethod::Bzip2, true, false, std::nullopt, 10},
       "content is longer than its declared size"},
      {"shorter than declared",
       {"a", text, ZipMethod::Zstd, true, false, std::nullopt, 50000},
       "content is shorter than its declared size"},
  };
  for (const auto& c : cases) {
    auto zip = ZipArchive::open(memory_file(make_zip({c.item})));
    // The archive must still open: this damage shows only once the content is read.
    ASSERT_TRUE(zip) << c.what;
    auto content = read_all(*zip, 0);
    ASSERT_FALSE(content) << c.what;
    EXPECT_EQ(content.error(), c.error) << c.what;
  }
}

TEST(ZipReaderTest, GarbledCompressedStreamsFail) {
  for (const auto method : {ZipMethod::Deflate, ZipMethod::Bzip2, ZipMethod::Zstd}) {
    std::ostringstream out;
    test::ZipWriter writer(out);
    std::string compressed = test::zip_compress(method, sample(5000));
    // Flips bytes 4, 7, 10 and so on. The first four stay whole, so the bzip2 and zstd signatures
    // still match and the failure comes from the data behind them.
    for (std::size_t i = 4; i < compressed.size(); i += 3)
      compressed[i] = static_cast<char>(compressed[i] ^ 0x5A);
    writer.add_compressed({"a", sample(5000), method}, compressed);
    writer.finish();
    auto zip = ZipArchive::open(memory_file(out.str()));
    ASSERT_TRUE(zip);
    EXPECT_FALSE(read_all(*zip, 0)) << static_cast<int>(method);
  }
}

TEST(ZipReaderTest, EntriesThatCannotBeOpened) {
  ZipItem encrypted{"secret.txt", "x", ZipMethod::Stored};
  encrypted.encrypted = true;
  std::ostringstream out;
  test::ZipWriter writer(out);
  writer.add(encrypted);
  ZipItem lzma{"lzma.bin", "x", ZipMethod::Stored};
  writer.add_compressed(lzma, "x");
  writer.finish();
  std::string bytes = out.str();
  // Turn the second entry's method (in both headers) into 14, LZMA.
  for (std::size_t at = bytes.find("lzma.bin"); at != std::string::npos;
       at = bytes.find("lzma.bin", at + 1)) {
    // A name follows 46 bytes of fixed fields in a central header and 30 in a local one. The
    // encrypted entry, written first, puts enough bytes ahead of this name that going back 46
    // stays inside the string.
    const bool central = bytes.compare(at - 46, 4, "PK\x01\x02") == 0;
    // The method field sits at offset 8 of a local header and 10 of a central one. Writing its low
    // byte is enough, as Stored is 0 and leaves the high byte zero.
    bytes[at - (central ? 46 : 30) + (central ? 10 : 8)] = 14;
  }
  auto zip = ZipArchive::open(memory_file(bytes));
  ASSERT_TRUE(zip) << zip.error();
  auto first = zip->open_entry(0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "encrypted entries are not supported");
  auto second = zip->open_entry(1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "compression method 14 is not supported");
}

TEST(ZipReaderTest, ArchivesThatAreNotZipFiles) {
  const std::string good = make_zip({{"a.txt", "hello"}});
  std::string bad_directory = good;
  bad_directory[bad_directory.size() - 6] = 'Z';  // central directory offset points elsewhere
  // The end record is 22 bytes when it has no comment, so losing three leaves it incomplete.
  std::string truncated = good.substr(0, good.size() - 3);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not a zip archive (too short)"},
      {"This is a text file posing as a zip archive.\n",
       "not a zip archive (no end of central directory record)"},
      {truncated, "not a zip archive (no end of central directory record)"},
      {bad_directory, "central directory lies outside the archive"},
  };
  for (const auto& [bytes, error] : cases) {
    auto zip = ZipArchive::open(memory_file(bytes));
    ASSERT_FALSE(zip) << error;
    EXPECT_EQ(zip.error(), error);
  }
}

TEST(ZipReaderTest, AnEmptyArchiveHasNoEntries) {
  auto zip = ZipArchive::open(memory_file(make_zip({})));
  ASSERT_TRUE(zip) << zip.error();
  EXPECT_EQ(zip->size(), 0U);
}

}  // namespace
}  // namespace quorin::setup
