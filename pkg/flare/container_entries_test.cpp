/*
 * Pins down the text of the container entries, first through the formatting functions and then
 * through the files that Entries writes. The function tests compare exact output, so a change of
 * width, quoting or key order shows up here. The fixture gives each test its own temporary folder
 * and a fake engine whose answers are set in fake_ before the source is called. Engine failures
 * are checked twice, by the returned error and by the absence of the file.
 */
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pkg/cascara/cascara.h"
#include "pkg/config/config.h"
#include "pkg/config/keys.h"
#include "pkg/flare/flare_impl.h"
#include "pkg/util/nlohmann/json.h"
#include "pkg/util/strfmt.h"

namespace kelvane::flare {
namespace {
namespace fs = std::filesystem;

// Covers both limits of the cut, the first blank and 29 bytes, and the inputs where nothing is
// removed and so no ellipsis may appear.
TEST(TrimCommand, Cases) {
  // One byte more than the limit, so its first 29 bytes pass whole and all 30 do not. With 28
  // letters before a blank, both limits fall on byte 29.
  const std::string thirty(30, 'x');
  struct Case {
    std::string command, want;
  } cases[] = {
      {"sleep 100000", "sleep …"},
      {"sleep", "sleep"},
      {"", ""},
      {"sleep ", "sleep "},                  // the cut is the whole command
      {" leading blank", " leading blank"},  // a blank at the start does not cut
      {thirty.substr(0, 29), thirty.substr(0, 29)},
      {thirty, thirty.substr(0, 29) + "…"},
      {"/usr/local/bin/entrypoint-of-some-length run", "/usr/local/bin/entrypoint-of-…"},
      {std::string(28, 'a') + " b", std::string(28, 'a') + " …"},
      {" " + thirty, " " + thirty.substr(0, 28) + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimCommand(c.command), c.want) << c.command;
}

// The three rows differ in what sets the width of a column: the longest image has 35 characters
// and makes its column 38 wide, while the IDs stay at the minimum of 20.
TEST(ContainerTable, RightAlignedColumnsOfCharacters) {
  std::vector<ListedContainer> list(3);
  // Longer than the 12 characters the table shows; the third ID is shorter and must come out
  // whole.
  list[0].id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  list[0].image = "kelbusy:1";
  list[0].command = "sh -c 'sleep 1'";
  list[0].status = "Up 5 minutes";
  list[0].ports = {{"0.0.0.0", 80, 8080, "tcp"}};
  list[0].names = {"/web"};
  list[1].id = "fedcba9876543210";
  list[1].image = "registry.example.com/team/app:1.2.3";
  // A tab is not a blank, so the command is not cut, and the quoting prints it as an escape.
  list[1].command = "a\tb";
  list[1].status = "Exited (0) 2 hours ago";
  // The empty address checks that the blank after it is kept.
  list[1].ports = {{"", 9000, 0, "udp"}};
  list[1].names = {"/a", "/b"};
  list[2].id = "abc";
  list[2].image = "img";
  list[2].command = "/usr/local/bin/entrypoint-of-some-length run";
  list[2].status = "Up 1 second";
  list[2].names = {"/é"};
  // The widths: at least 20, else the widest cell and 3; "…" and "é" are
  // one character each.
  EXPECT_EQ(ContainerTable(list),
            "        CONTAINER ID                                 IMAGE                            COMMAND"
            "                   STATUS                     PORTS               NAMES\n"
            "        0123456789ab                             kelbusy:1                             \"sh …\""
            "             Up 5 minutes   [{0.0.0.0 80 8080 tcp}]              [/web]\n"
            "        fedcba987654   registry.example.com/team/app:1.2.3                             \"a\\tb\""
            "   Exited (0) 2 hours ago           [{ 9000 0 udp}]             [/a /b]\n"
            "                 abc                                   img   \"/usr/local/bin/entrypoint-of-…\""
            "              Up 1 second                        []                [/é]\n");
  // With no containers the header remains, and its six columns have the minimum width of 20.
  EXPECT_EQ(ContainerTable({}),
            "        CONTAINER ID               IMAGE             COMMAND              STATUS               PORTS"
            "               NAMES\n");
}

TEST(ContainerTable, ACutInsideACharacterIsEscaped) {
  std::vector<ListedContainer> list(1);
  list[0].id = "c";
  std::string accents;
  for (int i = 0; i < 15; i++) accents += "é";  // 30 bytes: the 29th is the first half of one
  list[0].command = accents;
  const std::string table = ContainerTable(list);
  std::string want = "\"";
  // Fourteen whole characters take 28 bytes, so byte 29 is a lone C3. It must be printed as an
  // escape, since half a character would make the file invalid UTF-8.
  for (int i = 0; i < 14; i++) want += "é";
  want += "\\xc3…\"";
  EXPECT_NE(table.find(want), std::string::npos) << table;
}

// The document mixes real IDs with values that only resemble them: a name, an ID with hyphens, a
// bare prefix and a label whose text looks like an image key.
TEST(SelfInspection, EnvironmentStrippedAndImagesNamed) {
  const std::string doc =
      R"({"Id":"abc","Image":"sha256:1f2e3d","Config":{"Hostname":"h","Env":["PATH=/bin",)"
      R"("ZR_API_KEY=topsecret"],"Image":"kelagent:1"},"Other":[{"Image":"sha256:aa_bb"},)"
      R"({"Image":"sha256:not-an-id"},{"Image":"sha256:"}],"Labels":{"x":"\"Image\": \"sha256:c\""}})";
  // Records the questions in order, which shows both what was asked and what was not.
  std::vector<std::string> asked;
  auto text = SelfInspectionText(doc, [&](const std::string& id) {
    asked.push_back(id);
    // Gives back an unknown ID unchanged, so sha256:aa_bb is asked for but stays in the output.
    return id == "sha256:1f2e3d" ? std::string("kelagent:1") : id;
  });
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(asked, (std::vector<std::string>{"sha256:1f2e3d", "sha256:aa_bb"}));
  EXPECT_EQ(text->find("topsecret"), std::string::npos);
  // The engine's order, one tab per level.
  EXPECT_TRUE(
      text->starts_with("{\n\t\"Id\": \"abc\",\n\t\"Image\": \"kelagent:1\",\n\t\"Config\": {\n\t\t\"Hostname\""))
      << *text;
  EXPECT_NE(text->find("\t\t\"Env\": [\n\t\t\t\"Stripped out\",\n"
                       "\t\t\t\"See runtime_config_dump.yaml for consolidated configuration\",\n"
                       "\t\t\t\"and envvars.log for whitelisted envvars if found\"\n\t\t],"),
            std::string::npos)
      << *text;
  // Parsed again so that the remaining checks compare values and not layout.
  auto back = nlohmann::json::parse(*text);
  EXPECT_EQ(back["Other"][1]["Image"], "sha256:not-an-id");
  EXPECT_EQ(back["Other"][2]["Image"], "sha256:");
  // Holds because the walk looks at keys; a replacement made on the text would have changed this
  // label.
  EXPECT_EQ(back["Labels"]["x"], "\"Image\": \"sha256:c\"");

  // A null Config must stay null and not turn into an object with an Env list.
  auto noConfig = SelfInspectionText(R"({"Id":"abc","Config":null})", [](const std::string& id) { return id; });
  ASSERT_TRUE(noConfig.has_value());
  EXPECT_EQ(*noConfig, "{\n\t\"Id\": \"abc\",\n\t\"Config\": null\n}");
}

// Each distinct image ID is asked of the engine once, and a bounded number
// of them: a document naming more keeps the rest as IDs.
TEST(SelfInspection, ImageIDsAreAskedOnceEachAndBoundedInNumber) {
  // ID 0 appears twice and IDs 1 to 40 once each, which makes 41 distinct IDs against a bound of
  // 16.
  std::string doc = R"({"Id":"abc","Image":"sha256:0","Config":{"Image":"sha256:0"},"Mounts":[)";
  for (int i = 1; i <= 40; i++) doc += util::Sprintf(R"(%s{"Image":"sha256:%d"})", i == 1 ? "" : ",", i);
  doc += "]}";
  std::map<std::string, int> asked;
  auto text = SelfInspectionText(doc, [&](const std::string& id) {
    asked[id]++;
    // Drops the seven characters of the prefix, so sha256:0 becomes named-0.
    return "named-" + id.substr(7);
  });
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(asked["sha256:0"], 1);
  EXPECT_LE(asked.size(), 16u);
  for (const auto& [id, n] : asked) EXPECT_EQ(n, 1) << id;
  EXPECT_NE(text->find("named-0"), std::string::npos);
  // IDs are met in document order, so 0 to 15 use up the bound and 16 to 40 are kept.
  EXPECT_NE(text->find("sha256:40"), std::string::npos) << "past the bound an ID is kept";
}

// Text that is no JSON, valid JSON that is not an object, and a thousand open brackets, which
// neither the depth check nor the parser may accept.
TEST(SelfInspection, BadDocumentsFail) {
  for (const std::string& doc : {std::string("not json"), std::string("[1]"), std::string(1000, '[')}) {
    EXPECT_FALSE(SelfInspectionText(doc, [](const std::string& id) { return id; }).has_value()) << doc.substr(0, 10);
  }
}

// An engine that answers from the test's fields and notes the bounds asked.
class FakeContainerEngine final : public ContainerEngine {
 public:
  std::expected<std::string, util::Error> InspectSelf() override { return self; }
  std::string ImageName(const std::string& id) override { return id == "sha256:abc" ? "kelagent:1" : id; }
  std::expected<std::vector<ListedContainer>, util::Error> ListAll(int limit) override {
    // The pointer may be null, in which case nothing is recorded.
    if (limits) limits->push_back(limit);
    return list;
  }
  // Holds an empty string until a test sets it, which is a success and not an error.
  std::expected<std::string, util::Error> self;
  std::expected<std::vector<ListedContainer>, util::Error> list;
  // Not owned. The engine is destroyed when the entry method returns, so the record has to live
  // outside it.
  std::vector<int>* limits = nullptr;
};

class ContainerEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the final name into it.
    char tmpl[] = "/tmp/flare-containers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/host");
    cfg_ = config::NewConfig("kelvane", "KEL", cascara::Replacer{{".", "_"}});
    config::InitConfig(*cfg_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file also reads as an empty string, so tests for absence use fs::exists instead.
  std::string Entry(const std::string& name) {
    std::ifstream in(dir_ + "/host/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A source that hands out an engine answering as `fake_` does.
  ContainerEngineSource Source() {
    return [this]() -> std::expected<std::unique_ptr<ContainerEngine>, util::Error> {
      auto e = std::make_unique<FakeContainerEngine>();
      e->self = fake_.self;
      e->list = fake_.list;
      e->limits = &limits_;
      return e;
    };
  }

  std::string dir_;
  std::shared_ptr<config::Config> cfg_;
  FakeContainerEngine fake_;
  std::vector<int> limits_;
};

TEST_F(ContainerEntries, ListOfAllContainersBoundedTo500) {
  // One more than the bound, so that exactly the last container has to go.
  std::vector<ListedContainer> list(501);
  for (size_t i = 0; i < list.size(); i++) {
    list[i] = ListedContainer{.id = util::Sprintf("c%03d", i),
                              .image = "img",
                              .command = "run it",
                              .status = "Up",
                              .ports = {},
                              .names = {util::Sprintf("/n%d", i)}};
  }
  // An engine that does not honour the bound gets cut to it.
  fake_.list = list;
  Entries e(*cfg_, dir_, "host");
  ASSERT_FALSE(e.ZipDockerPs(Source()));
  // One call with the limit of 500: the bound is passed to the engine as well as applied to its
  // answer.
  EXPECT_EQ(limits_, std::vector<int>{500});
  const std::string table = Entry("docker_ps.log");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 501);  // the header and 500 rows
  EXPECT_NE(table.find("\"run …\""), std::string::npos);
  // The closing bracket belongs to the search: it marks the end of the name list, so no longer
  // number can match.
  EXPECT_NE(table.find("/n499]"), std::string::npos);
  EXPECT_EQ(table.find("/n500]"), std::string::npos);
}

TEST_F(ContainerEntries, UnreachableEngineGivesNoEntryAndNoError) {
  const ContainerEngineSource refused = []() -> std::expected<std::unique_ptr<ContainerEngine>, util::Error> {
    return std::unexpected(util::Error("connection refused"));
  };
  // A source that fails and one that is empty must look the same to the caller.
  for (const ContainerEngineSource& source : {refused, ContainerEngineSource()}) {
    Entries e(*cfg_, dir_, "host");
    EXPECT_FALSE(e.ZipDockerPs(source));
    EXPECT_FALSE(fs::exists(dir_ + "/host/docker_ps.log"));
    // The same failure is an error for the self inspection, since the two entries differ in this
    // on purpose of their callers' view.
    EXPECT_TRUE(e.ZipDockerSelfInspect(source));
    EXPECT_FALSE(fs::exists(dir_ + "/host/docker_inspect.log"));
  }
}

// Here the engine is reached and the request itself fails, so both methods return the engine's
// message unchanged and create no file.
TEST_F(ContainerEntries, EngineFailuresFailTheirEntry) {
  fake_.list = std::unexpected(util::Error("Error response from daemon: busy"));
  fake_.self = std::unexpected(util::Error("\"docker container \" not found"));
  Entries e(*cfg_, dir_, "host");
  util::Error err = e.ZipDockerPs(Source());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Error response from daemon: busy");
  EXPECT_FALSE(fs::exists(dir_ + "/host/docker_ps.log"));
  err = e.ZipDockerSelfInspect(Source());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "\"docker container \" not found");
  EXPECT_FALSE(fs::exists(dir_ + "/host/docker_inspect.log"));
}

TEST_F(ContainerEntries, SelfInspectionWrittenScrubbed) {
  // The Env entry is removed by SelfInspectionText, but the label is kept by it, so only the
  // scrubber can take out the key inside.
  fake_.self =
      R"({"Id":"abc","Image":"sha256:abc","Config":{"Env":["A=b"],"Labels":{"key":"api_key: 0123456789abcdef0123456789abcdef"}}})";
  Entries e(*cfg_, dir_, "host");
  ASSERT_FALSE(e.ZipDockerSelfInspect(Source()));
  const std::string text = Entry("docker_inspect.log");
  EXPECT_NE(text.find("\t\"Image\": \"kelagent:1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("A=b"), std::string::npos) << text;
  // Looks for the first 27 of the 32 characters, so a scrubbed form that keeps the last five still
  // passes.
  EXPECT_EQ(text.find("0123456789abcdef0123456789a"), std::string::npos) << text;
}

}  // namespace
}  // namespace kelvane::flare
