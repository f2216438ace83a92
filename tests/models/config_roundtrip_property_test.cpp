// For any record the agent can hold, a save and a load give the record as
// the save normalised it (texts made UTF-8, times made writable), and from
// there every further save and load is exact. Both readers of the file, the
// direct one and the document decoder, read every saved text alike.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "models/json_reader.h"
#include "models/models.h"
#include "support/random_config.h"
#include "support/temp_dir.h"

namespace kv::models {
namespace {

using kv::testing::ReadText;
using kv::testing::TempDir;

constexpr int kRecords = 300;

// The document library's own writer makes a text UTF-8 the same way, and
// stands as the reference here.
std::string LibraryUtf8(const std::string& s) {
  using nlohmann::json;
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

// Whether RFC 3339 holds the time as it is: an offset of whole minutes
// within a day, nanoseconds within the second, a year of four digits.
bool Writable(const util::Time& t) {
  constexpr int64_t kFirstLocal = -62167219200, kLastLocal = 253402300799;
  return t.offset_sec % 60 == 0 && t.offset_sec >= -86340 && t.offset_sec <= 86340 && t.nsec >= 0 &&
         t.nsec < 1'000'000'000 && t.unix_sec >= kFirstLocal - t.offset_sec && t.unix_sec <= kLastLocal - t.offset_sec;
}

// The record as a save should leave it: each text as the library makes it
// UTF-8, each writable time as it is, any other as its own text reads back.
struct Normalise {
  void operator()(const char*, std::string& s) const { s = LibraryUtf8(s); }
  void operator()(const char*, bool&) const {}
  void operator()(const char*, int64_t&) const {}
  void operator()(const char*, util::Time& t) const {
    if (Writable(t)) return;
    auto back = util::Time::ParseRFC3339(t.RFC3339());
    EXPECT_TRUE(back.has_value()) << back.error().msg;
    if (back) t = *back;
  }
  template <class T>
  void operator()(const char* key, std::vector<T>& list) const {
    for (T& item : list) (*this)(key, item);
  }
  template <Record T>
  void operator()(const char*, T& record) const {
    Fields<T>::Visit(record, *this);
  }
};

Config Normalised(Config cfg) {
  Normalise{}("", cfg);
  return cfg;
}

// Both readers, each laying the text over a fresh record of its own.
void ExpectBothReadersGive(const std::string& text, const Config& want, int seed) {
  Config direct = NewConfigWithGUID("other");
  ASSERT_TRUE(detail::DirectReader(text).Document(direct)) << "seed " << seed << ": direct reader gave up";
  Config document = NewConfigWithGUID("other");
  const auto decoded = detail::DecodeThroughDocument(document, text);
  ASSERT_TRUE(decoded) << "seed " << seed << ": " << decoded.error().msg;
  EXPECT_TRUE(direct == want) << "seed " << seed << ": direct reader\n" << ToJSON(direct) << "\n" << ToJSON(want);
  EXPECT_TRUE(document == want) << "seed " << seed << ": document\n" << ToJSON(document) << "\n" << ToJSON(want);
}

// A folder in memory where the machine has one: every save syncs its file,
// and hundreds of syncs to a disk would make the test slow.
class MemoryDir {
 public:
  MemoryDir() {
    std::string tmpl = "/dev/shm/kvtest-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~MemoryDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_.empty() ? disk_.File(name) : path_ + "/" + name; }

 private:
  std::string path_;
  TempDir disk_;
};

TEST(ConfigRoundTrip, SaveThenLoadGivesTheNormalisedRecordAndThenItself) {
  MemoryDir dir;
  const std::string path = dir.File("config.json");
  int unusual = 0;  // records whose save had to change something
  for (int seed = 1; seed <= kRecords; ++seed) {
    kv::testing::Choices choices(static_cast<uint64_t>(seed));
    const Config record = kv::testing::RandomConfig(choices);
    const Config want = Normalised(record);
    unusual += want != record;

    ConfigManager writer(path, [] { return NewConfigWithGUID("first"); });
    *writer.GetConfigInstance() = record;
    ASSERT_TRUE(writer.Save()) << "seed " << seed;
    const std::string saved = ReadText(path);
    EXPECT_EQ(saved, ToJSON(record, Indent::TwoBlanks));

    // A refused file would leave the fresh record of the factory.
    ConfigManager reader(path, [] { return NewConfigWithGUID("second"); });
    const Config loaded = reader.GetConfigCopy();
    ASSERT_TRUE(loaded == want) << "seed " << seed << "\n" << ToJSON(loaded) << "\n" << ToJSON(want);
    ExpectBothReadersGive(saved, want, seed);
    ExpectBothReadersGive(ToJSON(record), want, seed);

    // From the normalised record on, save and load are exact.
    ASSERT_TRUE(reader.Save());
    EXPECT_EQ(ReadText(path), saved) << "seed " << seed;
    ConfigManager again(path, [] { return NewConfigWithGUID("third"); });
    EXPECT_TRUE(again.GetConfigCopy() == loaded) << "seed " << seed;
  }
  // The generator does reach the cases the save must repair.
  EXPECT_GT(unusual, kRecords / 2);
}

// A fuzz target builds its record from its input bytes; every input builds
// one, and the same bytes build the same record.
TEST(ConfigRoundTrip, RecordsFromBytesAreDeterministicAndSaveToo) {
  // The user name: one piece of three raw bytes, none of them UTF-8.
  const std::string bytes = "\x01\x04\x03\xff\xfe\x80\x07\xff\x80\x03\x02\x01\x00\xfe\xed\xa0\x80 relay";
  const auto build = [&] {
    kv::testing::Choices choices(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return kv::testing::RandomConfig(choices);
  };
  const Config record = build();
  EXPECT_EQ(record.Username, "\xff\xfe\x80");
  EXPECT_TRUE(build() == record);
  Config loaded;
  ASSERT_TRUE(DecodeOver(loaded, ToJSON(record)));
  EXPECT_TRUE(loaded == Normalised(record)) << ToJSON(loaded);
}

}  // namespace
}  // namespace kv::models
