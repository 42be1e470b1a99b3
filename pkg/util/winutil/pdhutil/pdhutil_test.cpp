/*
 * Runs the counter sets and their helpers against a fake counter backend, and in one test against
 * a Linux backend reading fixture files. The backend and the index of English names outlive a
 * single test, so both are set up anew and put back around each one. A set turns English names
 * into local ones through that index, builds paths, adds them to a query and reads values.
 * Multi-instance sets also refresh their instances after a good read, so many tests read twice:
 * the first read adds a counter, the second reports it.
 */
#include "pkg/util/winutil/pdhutil/pdhutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "pkg/util/log/log.h"
#include "pkg/util/log/logtest.h"
#include "platform/pdh/pdh_testutil.h"

namespace kelvane::pdhutil {
namespace {

using platform::pdh::FakePdh;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Values = std::map<std::string, double>;

// A system that shows its objects and counters under local names. The
// English "Disk Reads/sec" is listed under two indices; only the second
// one's local name is a counter of the disk object.
class PdhUtilTest : public ::testing::Test {
 protected:
  // Numbers and names alternate in the English list, and local names are keyed by number. Ghost is
  // listed under 16 and 18, but neither has a local name, so its lookup finds numbers and then no
  // name.
  void SetUp() override {
    fake_ = std::make_shared<FakePdh>();
    fake_->SetEnglishNames({"2", "Memory", "4", "Cache Bytes", "6", "LogicalDisk", "8", "Disk Reads/sec", "10",
                            "Disk Reads/sec", "12", "Process", "14", "Handle Count", "16", "Ghost", "18", "Ghost",
                            "x9", "Oddity", "20"});
    fake_->SetLocalName(2, "Speicher");
    fake_->SetLocalName(4, "Cache-Bytes");
    fake_->SetLocalName(6, "Datentraeger");
    fake_->SetLocalName(8, "Lesevorgaenge alt");
    fake_->SetLocalName(10, "Lesevorgaenge/s");
    fake_->SetLocalName(12, "Prozess");
    fake_->SetLocalName(14, "Handles");
    // An empty instance list makes the object single-instance.
    fake_->SetObject("Speicher", {"Cache-Bytes"}, {});
    fake_->SetObject("Datentraeger", {"Lesevorgaenge/s"}, {"C:", "D:", "HarddiskVolume1"});
    fake_->SetObject("Prozess", {"Handles"}, {"svc", "_Total"});
    previous_ = SetBackend(fake_);
    // The index is built on first use and then kept, so without this reset a test would see the
    // names of an earlier one.
    ResetEnglishNameIndexForTest();
  }
  void TearDown() override {
    SetBackend(previous_);
    ResetEnglishNameIndexForTest();
  }

  std::shared_ptr<FakePdh> fake_;
  std::shared_ptr<platform::pdh::Pdh> previous_;
};

// The four lookups share one read of the names. A name listed twice yields both numbers, 8 and 10,
// and an unknown name yields an empty list rather than an error.
TEST_F(PdhUtilTest, EnglishNameIndexIsBuiltOnceWithDuplicatesAndBadNumbers) {
  EXPECT_EQ(getCounterIndexList("Disk Reads/sec").value(), (std::vector<int>{8, 10}));
  EXPECT_EQ(getCounterIndexList("Oddity").value(), std::vector<int>{0});  // "x9" is no number
  EXPECT_THAT(getCounterIndexList("disk reads/sec").value(), IsEmpty());  // exact case
  EXPECT_THAT(getCounterIndexList("20").value(), IsEmpty());              // unpaired last text
  EXPECT_EQ(fake_->ReadEnglishNamesCalls(), 1);
}

// A failed read must not be kept as an empty index: the second lookup reads the names again and
// finds 2, which makes two reads in all.
TEST_F(PdhUtilTest, EnglishNameIndexFailureIsReturnedAndRetried) {
  fake_->SetEnglishNames({"2", "Memory"}, platform::pdh::ERROR_FILE_NOT_FOUND);
  auto first = getCounterIndexList("Memory");
  ASSERT_FALSE(first.has_value());
  fake_->SetEnglishNames({"2", "Memory"});
  EXPECT_EQ(getCounterIndexList("Memory").value(), std::vector<int>{2});
  EXPECT_EQ(fake_->ReadEnglishNamesCalls(), 2);
}

TEST_F(PdhUtilTest, SingleInstanceUsesLocalNamesAndSamplesAtCreation) {
  fake_->SetValue("Speicher", "", "Cache-Bytes", 4096);
  auto set = GetSingleInstanceCounter("Memory", "Cache Bytes");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->className, "Speicher");
  EXPECT_EQ(set->counterName, "Cache-Bytes");
  EXPECT_THAT(fake_->AddedPaths(), ElementsAre("\\Speicher\\Cache-Bytes"));
  // Creation takes one sample by itself, but GetValue returns the value set afterwards, not the
  // 4096 present at creation.
  EXPECT_EQ(fake_->CollectCalls(), 1);
  fake_->SetValue("Speicher", "", "Cache-Bytes", 8192);
  EXPECT_EQ(set->GetValue().value(), 8192);
  set->Close();
  EXPECT_EQ(fake_->OpenQueries(), 0u);
}

TEST_F(PdhUtilTest, SingleInstanceFailures) {
  struct Case {
    std::string klass, counter, want;
  };
  // The cases fail at different stages: LogicalDisk has instances, Pages/sec is not in the index,
  // Handle Count has a local name that Speicher does not list, and Ghost has numbers without a
  // local name.
  const std::vector<Case> cases = {
      {"LogicalDisk", "Disk Reads/sec", "Requested counter is not single-instance: Datentraeger"},
      {"Memory", "Pages/sec", "Unable to create counter path Pages/sec "},
      {"Memory", "Handle Count", "Unable to create counter path Handle Count "},  // not a counter of the object
      {"Ghost", "Cache Bytes", "Class name not found: Ghost"},
  };
  for (const auto& c : cases) {
    auto set = GetSingleInstanceCounter(c.klass, c.counter);
    ASSERT_FALSE(set.has_value()) << c.klass << " " << c.counter;
    EXPECT_EQ(set.error().message(), c.want);
    EXPECT_EQ(fake_->OpenQueries(), 0u) << "a failed set keeps no query open";
  }
  // Names and path are fine here and only the adding fails. The message shows the status in
  // decimal: 0xC0000BB9 is 3221228473.
  fake_->SetAddStatus("\\Speicher\\Cache-Bytes", 0xC0000BB9);
  auto set = GetSingleInstanceCounter("Memory", "Cache Bytes");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().message(), "Failed to add single counter 3221228473");
}

// Paging File is absent from the index and falls back to its English text, unlike Ghost, which is
// in the index without a local name and is an error.
TEST_F(PdhUtilTest, ClassMissingFromIndexFallsBackToEnglishName) {
  fake_->SetObject("Paging File", {"Usage"}, {"_Total"});
  auto set = GetMultiInstanceCounter("Paging File", "Usage", nullptr, nullptr);
  // The class falls back to its English name; the counter has no
  // fallback, so the set holds no counter and nothing is added.
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->className, "Paging File");
  EXPECT_THAT(set->countermap, IsEmpty());
  EXPECT_THAT(fake_->AddedPaths(), IsEmpty());
}

// The choice is made against the counter list passed in: index 8 gives "Lesevorgaenge alt", which
// is not in it, and index 10 gives "Lesevorgaenge/s", which is. The chosen name is also stored in
// counterName.
TEST_F(PdhUtilTest, DuplicateIndexTakesTheOneTheObjectHas) {
  PdhCounterSet set;
  ASSERT_FALSE(set.Initialize("LogicalDisk"));
  auto path = set.MakeCounterPath("", "Disk Reads/sec", "C:", {"Lesevorgaenge/s"});
  EXPECT_EQ(path.value(), "\\Datentraeger(C:)\\Lesevorgaenge/s");
  EXPECT_EQ(set.counterName, "Lesevorgaenge/s");
}

TEST_F(PdhUtilTest, MultiInstanceFollowsInstanceChurn) {
  for (auto* d : {"C:", "D:", "HarddiskVolume1"}) fake_->SetValue("Datentraeger", d, "Lesevorgaenge/s", 1);
  fake_->SetValue("Datentraeger", "E:", "Lesevorgaenge/s", 5);
  // No list of names is given, so the predicate alone selects. It accepts two-character names
  // ending in a colon, which keeps out HarddiskVolume1.
  auto set = GetMultiInstanceCounter("LogicalDisk", "Disk Reads/sec", nullptr,
                                     [](std::string_view i) { return i.size() == 2 && i[1] == ':'; });
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->GetAllValues().values, (Values{{"C:", 1}, {"D:", 1}}));

  // D: vanishes and E: appears: D: is dropped at once, E: is reported from
  // the read after the one that added it.
  fake_->SetInstances("Datentraeger", {"C:", "E:", "HarddiskVolume1"});
  // A vanished instance is no error for the read as a whole. Its counter is removed from the
  // query, and the other values are still returned.
  auto [second, err] = set->GetAllValues();
  EXPECT_FALSE(err);
  EXPECT_EQ(second, (Values{{"C:", 1}}));
  EXPECT_THAT(fake_->RemovedPaths(), ElementsAre("\\Datentraeger(D:)\\Lesevorgaenge/s"));
  EXPECT_EQ(set->GetAllValues().values, (Values{{"C:", 1}, {"E:", 5}}));

  // D: comes back with a new counter.
  fake_->SetInstances("Datentraeger", {"C:", "D:", "E:"});
  EXPECT_EQ(set->GetAllValues().values, (Values{{"C:", 1}, {"E:", 5}}));
  EXPECT_EQ(set->GetAllValues().values, (Values{{"C:", 1}, {"D:", 1}, {"E:", 5}}));
  // D: was added at creation and again on its return, hence two adds but a single live path.
  const auto added = fake_->AddedPaths();
  EXPECT_EQ(std::count(added.begin(), added.end(), "\\Datentraeger(D:)\\Lesevorgaenge/s"), 2);
  EXPECT_THAT(fake_->LivePaths(),
              ElementsAre("\\Datentraeger(C:)\\Lesevorgaenge/s", "\\Datentraeger(D:)\\Lesevorgaenge/s",
                          "\\Datentraeger(E:)\\Lesevorgaenge/s"));
}

// A rejected instance has no counter, so every refresh asks about it again: once at creation and
// once in each of two reads makes 3. C: already has a counter and is asked about once.
TEST_F(PdhUtilTest, PredicateRejectionIsAskedAgainOnEveryRead) {
  std::vector<std::string> asked;
  auto set = GetMultiInstanceCounter("LogicalDisk", "Disk Reads/sec", nullptr, [&](std::string_view i) {
    asked.emplace_back(i);
    return i != "HarddiskVolume1";
  });
  ASSERT_TRUE(set.has_value());
  EXPECT_FALSE(set->countermap.contains("HarddiskVolume1"));
  for (int read = 0; read < 2; read++) ASSERT_FALSE(set->GetAllValues().err);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "HarddiskVolume1"), 3);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "C:"), 1);
}

// The requested names limit the set but do not pin it: _Total loses its counter when it is no
// longer listed and gets a new one when it returns.
TEST_F(PdhUtilTest, RequestedTotalOnlyWhileListed) {
  const std::vector<std::string> want = {"_Total"};
  fake_->SetValue("Prozess", "_Total", "Handles", 1234);
  auto set = GetMultiInstanceCounter("Process", "Handle Count", &want, nullptr);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->GetAllValues().values, (Values{{"_Total", 1234}}));
  fake_->SetInstances("Prozess", {"svc"});
  EXPECT_THAT(set->GetAllValues().values, IsEmpty());
  EXPECT_THAT(set->countermap, IsEmpty());
  fake_->SetInstances("Prozess", {"svc", "other", "_Total"});
  EXPECT_THAT(set->GetAllValues().values, IsEmpty());  // _Total is added after this read
  EXPECT_EQ(set->GetAllValues().values, (Values{{"_Total", 1234}}));
  for (const auto& p : fake_->AddedPaths()) EXPECT_EQ(p, "\\Prozess(_Total)\\Handles");
}

// A failed add does not fail a multi-instance set, unlike a single-instance one. The refresh after
// the first read adds the counter, and the second read returns its 7.
TEST_F(PdhUtilTest, RequestedInstanceWhoseAddFailsIsTriedAgain) {
  const std::vector<std::string> want = {"_Total"};
  fake_->SetAddStatus("\\Prozess(_Total)\\Handles", 0xC0000BB8);
  auto set = GetMultiInstanceCounter("Process", "Handle Count", &want, nullptr);
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->countermap, IsEmpty());
  fake_->SetAddStatus("\\Prozess(_Total)\\Handles", 0);
  fake_->SetValue("Prozess", "_Total", "Handles", 7);
  EXPECT_THAT(set->GetAllValues().values, IsEmpty());
  EXPECT_EQ(set->GetAllValues().values, (Values{{"_Total", 7}}));
}

// An error other than a vanished instance stops the read at once: C: is kept, D: fails, and
// HarddiskVolume1 is left out although it has a value.
TEST_F(PdhUtilTest, OtherErrorEndsReadWithPartialValues) {
  for (auto* d : {"C:", "D:", "HarddiskVolume1"}) fake_->SetValue("Datentraeger", d, "Lesevorgaenge/s", 2);
  auto set = GetMultiInstanceCounter("LogicalDisk", "Disk Reads/sec", nullptr, nullptr);
  ASSERT_TRUE(set.has_value());
  fake_->SetValueStatus("Datentraeger", "D:", "Lesevorgaenge/s", 0xC0000BC6, 0xC0000BBA);
  fake_->SetInstances("Datentraeger", {"C:", "D:", "HarddiskVolume1", "F:"});
  auto [partial, err] = set->GetAllValues();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Error retrieving float value 0xc0000bc6 0xc0000bba");
  EXPECT_EQ(partial, (Values{{"C:", 2}}));  // instances are read in name order
  EXPECT_FALSE(set->countermap.contains("F:")) << "no refresh after a failed read";
  // D: kept its counter through the error, so the next read returns it again. That read also
  // reaches the refresh, which adds F: too late for its own result.
  fake_->ClearValueStatus("Datentraeger", "D:", "Lesevorgaenge/s");
  auto [all, err2] = set->GetAllValues();
  EXPECT_FALSE(err2);
  EXPECT_EQ(all, (Values{{"C:", 2}, {"D:", 2}, {"HarddiskVolume1", 2}}));
  EXPECT_TRUE(set->countermap.contains("F:"));
}

// A failed enumeration gives the same message as an object without instances, so the text does not
// tell the two apart.
TEST_F(PdhUtilTest, MultiInstanceOnSingleInstanceObjectOrFailedEnumeration) {
  auto single = GetMultiInstanceCounter("Memory", "Cache Bytes", nullptr, nullptr);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message(), "Requested counter is a single-instance: Speicher");
  fake_->SetEnumStatus("Datentraeger", 0xC0000BB8);
  auto failed = GetMultiInstanceCounter("LogicalDisk", "Disk Reads/sec", nullptr, nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "Requested counter is a single-instance: Datentraeger");
  EXPECT_EQ(fake_->OpenQueries(), 0u);
}

// Both status codes decide the error type. 0xC0000BC6 with 0x800007D1 becomes
// ErrPdhInvalidInstance; 0x800007D5 with the same second code stays a general error, as does
// 0xC0000BC6 with 0xC0000BBA in the partial read above.
TEST_F(PdhUtilTest, FormattedValueErrors) {
  fake_->SetValue("Speicher", "", "Cache-Bytes", 1);
  auto set = GetSingleInstanceCounter("Memory", "Cache Bytes");
  ASSERT_TRUE(set.has_value());
  fake_->SetValueStatus("Speicher", "", "Cache-Bytes", 0xC0000BC6, 0x800007D1);
  auto gone = set->GetValue();
  ASSERT_FALSE(gone.has_value());
  ASSERT_NE(util::As<ErrPdhInvalidInstance>(gone.error()), nullptr);
  EXPECT_EQ(gone.error().message(), "Invalid counter instance");
  fake_->SetValueStatus("Speicher", "", "Cache-Bytes", 0x800007D5, 0x800007D1);
  auto other = set->GetValue();
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(util::As<ErrPdhInvalidInstance>(other.error()), nullptr);
  EXPECT_EQ(other.error().message(), "Error retrieving float value 0x800007d5 0x800007d1");
  PdhSingleInstanceCounterSet empty;
  EXPECT_EQ(empty.GetValue().error().message(), "Not a single-value counter");
}

// The English path goes to the query untranslated, so className stays empty. Set and error come
// back together, and the error has to be checked even when the set holds a counter.
TEST_F(PdhUtilTest, UnlocalizedCounterByEnglishPath) {
  fake_->SetObject("Processor Information", {"% Idle Time"}, {"_Total"});
  fake_->SetValue("Processor Information", "_Total", "% Idle Time", 87.5);
  auto [set, err] = GetUnlocalizedCounter("Processor Information", "% Idle Time", "_Total");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(set.className, "");
  EXPECT_EQ(set.GetValue().value(), 87.5);
  EXPECT_EQ(fake_->ReadEnglishNamesCalls(), 0) << "the index is not used";

  auto [missing, err2] = GetUnlocalizedCounter("Processor", "% Idle Time", "_Total");
  EXPECT_EQ(err2.message(), "Failed to add english counter 3221228472");
  EXPECT_EQ(missing.singleCounter, 0u);

  // Collecting comes after adding, so when it fails the set already has its counter and the handle
  // is not 0.
  fake_->SetCollectStatus(0x800007D5);
  auto [nodata, err3] = GetUnlocalizedCounter("Processor Information", "% Idle Time", "_Total");
  EXPECT_EQ(err3.message(), "Failed to collect query data 2147485653");
  EXPECT_NE(nodata.singleCounter, 0u);

  // Opening comes first, so its error is reported even though the collect status is still set to
  // fail.
  fake_->SetOpenStatus(0xC0000BBC);
  EXPECT_EQ(GetUnlocalizedCounter("Processor Information", "% Idle Time", "_Total").err.message(),
            "Failed to open PDH query handle 3221228476");
}

// Each of the three failures logs its own message and then the hint about rebuilding. The returned
// errors carry the status, while the log also names what was looked for.
TEST_F(PdhUtilTest, FailedLookupsNameTheCounterDatabase) {
  log::logtest::ResetForTest();
  auto rec = std::make_shared<log::logtest::Recorder>();
  log::SetupLogger(rec, "debug");
  auto name = pdhLookupPerfNameByIndex(99);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().message(), "Failed to get buffer size 3221228477");
  fake_->SetMakePathStatus(0xC0000BBD);
  EXPECT_EQ(pdhMakeCounterPath("", "Speicher", "", "Cache-Bytes").error().message(),
            "Failed to get buffer size 3221228477");
  EXPECT_EQ(pdhEnumObjectItems("Nowhere").error().message(), "Failed to get buffer size 3221228472");
  EXPECT_THAT(rec->Messages(),
              ElementsAre("Failed to look up Windows performance counter (looking for index 99)",
                          "This error indicates that the Windows performance counter database may need to be rebuilt",
                          "Failed to make Windows performance counter ( Speicher  Cache-Bytes)",
                          "This error indicates that the Windows performance counter database may need to be rebuilt",
                          "Failed to enumerate windows performance counters (3221228472) (class Nowhere)",
                          "This error indicates that the Windows performance counter database may need to be rebuilt"));
  log::logtest::ResetForTest();
}

// The host's source under the counter sets, on a /proc fixture: the
// English names go through the index unchanged and disks come and go.
TEST(PdhUtilLinuxTest, CounterSetsOverProcFixture) {
  // A folder of its own: another run on the same machine uses another.
  std::string tmpl = (std::filesystem::path(::testing::TempDir()) / "pdhutil-proc-XXXXXX").string();
  // mkdtemp replaces the X letters in place, so it needs the string's own buffer, and root can be
  // formed only afterwards.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path root = tmpl;
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // backend reads it.
  auto write = [&](const char* name, const std::string& text) { std::ofstream(root / name) << text; };
  write("meminfo", "Cached: 10 kB\n");
  write("diskstats", "8 0 sda 100 0 0 0 0 0 0 0 0 0 0\n8 16 sdb 100 0 0 0 0 0 0 0 0 0 0\n");
  // The backend's clock function reads this variable, so the test decides how much time lies
  // between two samples.
  util::Time now{std::chrono::seconds(1)};
  auto previous = SetBackend(platform::pdh::NewLinuxPdh({root.string(), [&] { return now; }}));
  ResetEnglishNameIndexForTest();

  auto mem = GetSingleInstanceCounter("Memory", "Cache Bytes");
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  EXPECT_EQ(mem->GetValue().value(), 10240);

  auto disks = GetMultiInstanceCounter("LogicalDisk", "Disk Reads/sec", nullptr,
                                       [](std::string_view i) { return i != "_Total"; });
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  // One second passes while the count of sda goes from 100 to 110, a rate of 10. sdb is gone and
  // loses its counter; sdc gains one but has no value in this read.
  now += std::chrono::seconds(1);
  write("diskstats", "8 0 sda 110 0 0 0 0 0 0 0 0 0 0\n8 32 sdc 5 0 0 0 0 0 0 0 0 0 0\n");
  auto [values, err] = disks->GetAllValues();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(values, (Values{{"sda", 10}}));
  EXPECT_THAT(disks->countermap, ::testing::Contains(::testing::Key("sdc")));
  EXPECT_FALSE(disks->countermap.contains("sdb"));

  mem->Close();
  disks->Close();
  // The Linux backend's clock refers to a local variable, so the backend must be replaced before
  // the test returns.
  SetBackend(previous);
  ResetEnglishNameIndexForTest();
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace kelvane::pdhutil
