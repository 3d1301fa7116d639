// The settings file on real temporary folders: what the first save creates,
// what a broken or unreadable file does, and how every failure to save is
// reported (and leaves no half-written file behind).
#include "cli/CLILogger.h"
#include "cli/HostIdentity.h"
#include "cli/settings/JSONSettingsStorage.h"
#include "common/TestCertificates.h"
#include "suite/posix/SystemClock.h"
#include "suite/posix/ThreadFactory.h"

#include <boost/json.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using Avemo::CLI::JSONSettingsStorage;

const char* const Key = "Settings.GDPRTimeStamp";

// The console logger's records while a test runs.
class RecordSink : public Avemo::CLI::ILogRecordSink {
public:
    void onLog(int, const std::string&, const std::string&, int, const std::string& message) override
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_lines.push_back(message);
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return m_lines;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> entries(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Avemo::CLI::currentCLILogger())
            Avemo::CLI::installCLILogger(boost::make_shared<Avemo::Posix::SystemClock>(),
                                         boost::make_shared<Avemo::Posix::ThreadFactory>());
        Avemo::CLI::setLogRecordSink(m_sink);
        m_home = TestSupport::makeTempDir("settings");
        ASSERT_FALSE(m_home.empty());
        m_folder = m_home / ".config" / "avemo";
        m_file = m_folder / "kestrun-cli.json";
    }
    void TearDown() override
    {
        Avemo::CLI::setLogRecordSink(nullptr);
        fs::remove_all(m_home);
    }

    void writeSettings(const std::string& text)
    {
        fs::create_directories(m_folder);
        std::ofstream(m_file) << text;
    }

    // The two records of a failed save, in order.
    void expectSaveFailure(const std::string& path)
    {
        const auto lines = m_sink->lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].rfind("Failed to save settings: ", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "Path used: " + path);
    }

    boost::shared_ptr<RecordSink> m_sink = boost::make_shared<RecordSink>();
    fs::path m_home;
    fs::path m_folder;
    fs::path m_file;
};

TEST_F(SettingsFile, StoredTextsConvertOrGiveTheDefault)
{
    struct Case {
        std::string file; // empty: no file at all
        int64_t expected;
    } cases[] = {
        {"", 7},
        {R"({"Settings":{"GDPRTimeStamp":"123"}})", 123},
        {R"({"Settings":{"GDPRTimeStamp":123}})", 123},
        {R"({"Settings":{"GDPRTimeStamp":"abc"}})", 7},
        {R"({"Settings":{"GDPRTimeStamp":"12x"}})", 7},
        {R"({"Settings":{"GDPRTimeStamp":{"nested":1}}})", 7},
        {R"({"Settings":{"GDPRTimeStamp":"9223372036854775808"}})", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fs::remove_all(m_folder);
        if (!c.file.empty())
            writeSettings(c.file);
        JSONSettingsStorage storage(m_folder.string());
        EXPECT_EQ(storage.getInt64(Key, 7), c.expected);
        EXPECT_EQ(storage.getString("Settings.Missing", "none"), "none");
    }
    EXPECT_TRUE(m_sink->lines().empty());
}

TEST_F(SettingsFile, FirstSetterCreatesTheFolderAndTheFile)
{
    JSONSettingsStorage storage(m_folder.string());
    EXPECT_FALSE(fs::exists(m_home / ".config"));
    ASSERT_TRUE(storage.setInt64(Key, 1700000000));
    ASSERT_TRUE(fs::is_regular_file(m_file));
    const boost::json::value doc = boost::json::parse(readFile(m_file));
    const boost::json::value& stamp = doc.at("Settings").at("GDPRTimeStamp");
    EXPECT_TRUE(stamp.is_int64()) << "a JSON number, not a text: " << readFile(m_file);
    EXPECT_EQ(stamp.as_int64(), 1700000000);
    EXPECT_EQ(entries(m_folder), std::vector<std::string>{"kestrun-cli.json"});

    // A new storage reads it back; booleans stay booleans.
    JSONSettingsStorage again(m_folder.string());
    EXPECT_EQ(again.getInt64(Key, 0), 1700000000);
    ASSERT_TRUE(again.setBool("Settings.Flag", true));
    EXPECT_TRUE(boost::json::parse(readFile(m_file)).at("Settings").at("Flag").as_bool());
    EXPECT_TRUE(JSONSettingsStorage(m_folder.string()).getBool("Settings.Flag", false));
    EXPECT_TRUE(m_sink->lines().empty());
}

TEST_F(SettingsFile, BrokenFileLoadsEmptyAndIsRewrittenByTheNextSetter)
{
    for (const std::string& broken : {std::string("{\"Settings\":"), std::string(100000, '[')}) {
        SCOPED_TRACE(broken.substr(0, 20));
        writeSettings(broken);
        m_sink = boost::make_shared<RecordSink>();
        Avemo::CLI::setLogRecordSink(m_sink);
        JSONSettingsStorage storage(m_folder.string());
        const auto lines = m_sink->lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "Failed to load settings.");
        EXPECT_EQ(lines[1], "Path used: " + m_file.string());
        EXPECT_EQ(storage.getInt64(Key, 0), 0);

        ASSERT_TRUE(storage.setInt64(Key, 42));
        EXPECT_EQ(boost::json::parse(readFile(m_file)).at("Settings").at("GDPRTimeStamp"), 42);
    }
}

// Valid JSON of a shape this storage never writes must not block every
// later save (and with it the consent, asked again on every run): the value
// takes its key, whatever stood in the way, and the file is good again.
TEST_F(SettingsFile, WrongShapeIsReplacedByTheNextSetter)
{
    const char* const shapes[] = {
        R"({"Settings":"text"})",
        R"({"Settings":7})",
        R"({"Settings":null})",
        R"({"Settings":[1,2]})",
        R"({"Settings":{"GDPRTimeStamp":{"nested":1}}})",
        R"({"Settings":{"GDPRTimeStamp":[1700000000]}})",
        R"([1,2])",
        R"([{"Settings":{"GDPRTimeStamp":5}}])",
        R"("text")",
        R"(5)",
        R"(null)",
        R"({"":{"GDPRTimeStamp":5}})",
    };
    for (const char* shape : shapes) {
        SCOPED_TRACE(shape);
        writeSettings(shape);
        JSONSettingsStorage storage(m_folder.string());
        EXPECT_EQ(storage.getInt64(Key, 0), 0);
        ASSERT_TRUE(storage.setInt64(Key, 1700000000));
        const boost::json::value doc = boost::json::parse(readFile(m_file));
        EXPECT_EQ(doc.at("Settings").at("GDPRTimeStamp"), 1700000000) << readFile(m_file);
        EXPECT_EQ(JSONSettingsStorage(m_folder.string()).getInt64(Key, 0), 1700000000);
    }
    EXPECT_TRUE(m_sink->lines().empty());
}

// What stands beside the key is kept.
TEST_F(SettingsFile, OtherMembersSurviveTheRepair)
{
    writeSettings(R"({"Settings":"text","Other":{"list":[1,2],"flag":true}})");
    JSONSettingsStorage storage(m_folder.string());
    ASSERT_TRUE(storage.setInt64(Key, 42));
    const boost::json::value doc = boost::json::parse(readFile(m_file));
    EXPECT_EQ(doc.at("Settings").at("GDPRTimeStamp"), 42);
    EXPECT_EQ(doc.at("Other").at("list").as_array().size(), 2u);
    EXPECT_TRUE(doc.at("Other").as_object().contains("flag"));
}

TEST_F(SettingsFile, SaveFailuresAreReportedAndLeaveNoTemporaryFile)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path listed; // the folder whose entries must be unchanged
    } cases[] = {
        {".config is a file", [&] { std::ofstream(m_home / ".config") << "x"; }, m_home},
        {"the settings file is a folder", [&] { fs::create_directories(m_file); }, m_folder},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_home / ".config");
        c.arrange();
        m_sink = boost::make_shared<RecordSink>();
        Avemo::CLI::setLogRecordSink(m_sink);
        JSONSettingsStorage storage(m_folder.string());
        const auto before = entries(c.listed);
        EXPECT_FALSE(storage.setInt64(Key, 1));
        expectSaveFailure(m_file.string());
        EXPECT_EQ(entries(c.listed), before);
        // The value stays in memory for the rest of the run.
        EXPECT_EQ(storage.getInt64(Key, 0), 1);
    }
}

// A disk that fills up mid-write (here: a file-size limit) fails the save and
// leaves the previous file whole, not a truncated one that no longer loads.
TEST_F(SettingsFile, FullDiskKeepsThePreviousFile)
{
    JSONSettingsStorage storage(m_folder.string());
    ASSERT_TRUE(storage.setInt64(Key, 1700000000));
    const std::string previous = readFile(m_file);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool ok = storage.setString("Settings.Note", std::string(200, 'n'));
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(ok);
    expectSaveFailure(m_file.string());
    EXPECT_EQ(readFile(m_file), previous);
    EXPECT_EQ(entries(m_folder), std::vector<std::string>{"kestrun-cli.json"});
}

TEST_F(SettingsFile, WithoutHomeNothingIsWrittenAnywhere)
{
    const char* saved = std::getenv("HOME");
    const std::string home = saved ? saved : "";
    const fs::path cwd = fs::current_path();
    fs::current_path(m_home);
    unsetenv("HOME");

    JSONSettingsStorage storage(Avemo::Kestrun::settingsFolder());
    EXPECT_EQ(storage.getInt64(Key, 5), 5);
    EXPECT_FALSE(storage.setInt64(Key, 1));
    const auto left = entries(m_home);

    fs::current_path(cwd);
    if (saved)
        setenv("HOME", home.c_str(), 1);
    expectSaveFailure("none (HOME is not set)");
    EXPECT_TRUE(left.empty());
}

} // namespace

namespace {

// The environment variable that turns SettingsSaveLoop into the child of
// SignalsInTheSaveWindowLeaveNoTemporaryFile: the settings folder to save to.
const char* const SaveLoopFolder = "KESTRUN_TEST_SAVE_LOOP_FOLDER";

// Saves for ever, so that most of the child's time is spent inside a save
// (writing, syncing, renaming its temporary file) when the signal comes.
TEST(SettingsSaveLoop, DISABLED_SavesUntilEnded)
{
    const char* folder = std::getenv(SaveLoopFolder);
    if (!folder)
        GTEST_SKIP() << "runs only as the child process of a signal test";
    JSONSettingsStorage storage(folder);
    for (int64_t i = 0;; ++i)
        storage.setInt64(Key, i);
}

pid_t startSaveLoop(const fs::path& folder)
{
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    // Made before the fork: the child only calls what is safe after one.
    std::vector<std::string> variables{std::string(SaveLoopFolder) + "=" + folder.string()};
    for (char** v = environ; *v; ++v)
        variables.emplace_back(*v);
    std::vector<char*> envp;
    for (std::string& v : variables)
        envp.push_back(v.data());
    envp.push_back(nullptr);
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, signal);
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        // Whatever the test runner ignores or blocks, the child ends by these signals.
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            std::signal(signal, SIG_DFL);
        sigprocmask(SIG_UNBLOCK, &ending, nullptr);
        execle(exe.c_str(), exe.c_str(), "--gtest_also_run_disabled_tests",
               "--gtest_filter=SettingsSaveLoop.DISABLED_SavesUntilEnded", nullptr, envp.data());
        _exit(127);
    }
    return pid;
}

// The wait status of the child, killed after 10 s should it still run.
int reap(pid_t pid)
{
    int status = 0;
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return status;
}

} // namespace

// A SIGTERM, SIGINT or SIGHUP that ends the process while a save runs ends
// it as before (by that signal), leaves the settings file whole, and leaves
// no temporary file beside it. Several rounds each, at random moments: the
// save loop spends most of its time with a temporary file on disk.
TEST_F(SettingsFile, SignalsInTheSaveWindowLeaveNoTemporaryFile)
{
    std::mt19937 random(std::random_device{}());
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", round " + std::to_string(round));
            fs::remove_all(m_folder);
            const pid_t pid = startSaveLoop(m_folder);
            ASSERT_GT(pid, 0);
            for (int i = 0; i < 1000 && !fs::exists(m_file); ++i)
                usleep(10000);
            ASSERT_TRUE(fs::exists(m_file));
            usleep(std::uniform_int_distribution<useconds_t>(2000, 30000)(random));
            kill(pid, signal);
            const int status = reap(pid);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "wait status " << status;
            EXPECT_EQ(entries(m_folder), std::vector<std::string>{"kestrun-cli.json"});
            JSONSettingsStorage reread(m_folder.string());
            EXPECT_GE(reread.getInt64(Key, -1), 0) << readFile(m_file);
        }
    }
}

// A temporary file that an uncatchable end (SIGKILL, a power cut) left is
// removed by the next save once it is old enough to be no save in progress;
// a young one, and files of other names, stay.
TEST_F(SettingsFile, NextSaveRemovesStaleTemporaryFiles)
{
    fs::create_directories(m_folder);
    const auto plant = [&](const std::string& name, int64_t ageSeconds) {
        const fs::path path = m_folder / name;
        std::ofstream(path) << "{}";
        const timespec when[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
    };
    const int64_t stale = JSONSettingsStorage::StaleTemporarySeconds + 60;
    plant("kestrun-cli.json.kestrun-save-Ab3xQ9", stale);
    plant("kestrun-cli.json.kestrun-save-k2Lm0p", stale * 10);
    plant("kestrun-cli.json.kestrun-save-Young1", 5);
    plant("kestrun-cli.json.kestrun-save-too-long", stale);
    // A user's own copies, however they are named.
    plant("kestrun-cli.json.bak", stale);
    plant("kestrun-cli.json.backup", stale);
    plant("kestrun-cli.json.old123", stale);
    plant("notes.txt", stale);

    JSONSettingsStorage storage(m_folder.string());
    ASSERT_TRUE(storage.setInt64(Key, 1700000000));
    EXPECT_EQ(entries(m_folder),
              (std::vector<std::string>{"kestrun-cli.json", "kestrun-cli.json.backup", "kestrun-cli.json.bak",
                                        "kestrun-cli.json.kestrun-save-Young1", "kestrun-cli.json.kestrun-save-too-long",
                                        "kestrun-cli.json.old123", "notes.txt"}));
}
