/*
 * Checks the milestone log, which writes each distinct key once, numbered in the order first seen,
 * and on closing adds a section of bucketed counts and an end mark. Each test points
 * PS3_MILESTONE_OUT at a file of its own, records keys through milestone or milestone_note, closes
 * the log and parses the file with the helpers below. The log is state shared by the whole
 * process, so it has to be closed before the file is read and before the next test opens another.
 */
#include "runtime/diag/diag.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The process id keeps parallel runs apart. An empty TMPDIR counts as unset, and a leftover file
// is removed so that old lines cannot satisfy a test.
std::string temp_log(const char *name) {
    const char *dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/vx_milestone_" +
                       std::to_string(getpid()) + "_" + name + ".log";
    std::remove(path.c_str());
    return path;
}

// A file that cannot be opened gives an empty list, so callers check the size before indexing.
std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The numbered first-seen lines, in file order.
std::vector<std::string> first_seen(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        // Only first-seen lines start with a digit, as in "1", a tab and "sys:141"; headers start
        // with '#' and count lines with "count".
        if (!l.empty() && l[0] >= '0' && l[0] <= '9') out.push_back(l);
    }
    return out;
}

// The count lines of the last counts section.
std::vector<std::string> last_counts(const std::vector<std::string> &lines) {
    std::vector<std::string> out;
    for (const std::string &l : lines) {
        if (l == "# counts") {
            // Each new section replaces the one before, so only the final totals remain.
            out.clear();
        } else if (l.rfind("count\t", 0) == 0) {
            out.push_back(l);
        }
    }
    return out;
}

// The log's own hash, to build keys that collide.
uint16_t key_hash(const std::string &k) {
    // Start value, multiplier and 16-bit truncation must all match the log's hash, or the keys
    // built from it would not collide there. For 'h' (104) the first step is 40389 ^ 104 = 40365,
    // times 403 = 16267095, which is cut to 14167.
    uint16_t h = 40389;
    for (unsigned char c : k) h = static_cast<uint16_t>((h ^ c) * 403u);
    return h;
}

void open_log(const std::string &path) {
    // The variable has to be set first, because opening takes the path from it.
    setenv("PS3_MILESTONE_OUT", path.c_str(), 1);
    ASSERT_TRUE(milestone_log_open());
}

}  // namespace

TEST(Milestone, OffWhenUnsetAndNothingWritten) {
    unsetenv("PS3_MILESTONE_OUT");
    testing::internal::CaptureStderr();
    // With the variable unset, recording and closing must both be silent no-ops.
    milestone("sys:%u", 1u);
    milestone_note("hle:x");
    EXPECT_FALSE(milestone_log_open());
    milestone_log_close();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Milestone, AFileThatCannotBeOpenedDisablesTheLogOnce) {
    setenv("PS3_MILESTONE_OUT", "/nonexistent-vx-dir/m.log", 1);
    testing::internal::CaptureStderr();
    milestone("sys:%u", 1u);
    milestone("sys:%u", 2u);
    EXPECT_FALSE(milestone_log_open());
    // Three attempts, two records and an explicit open, leave exactly one warning.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[milestone] cannot open /nonexistent-vx-dir/m.log -- log disabled\n");
}

TEST(Milestone, KeysInFirstSeenOrderWithBucketedCounts) {
    std::string path = temp_log("order");
    open_log(path);
    // count is the total number of occurrences, the first sighting included; bucket is the range
    // label expected for it.
    struct Row {
        const char *key;
        uint32_t count;
        const char *bucket;
    };
    // The counts sit on both sides of the bucket limits, for example 99 and 100 or 99999 and
    // 100000, so a limit that is off by one fails.
    const Row rows[] = {
        {"sys:141", 1, "1"},          {"hle:cellGcmSetFlip", 2, "2-9"}, {"rsx:draw_arrays", 9, "2-9"},
        {"sys:130", 10, "10-99"},      {"hle:a", 99, "10-99"},           {"hle:b", 100, "100-999"},
        {"hle:c", 999, "100-999"},     {"hle:d", 1000, "1k-9k"},         {"hle:e", 9999, "1k-9k"},
        {"hle:f", 10000, "10k-99k"},   {"hle:g", 99999, "10k-99k"},      {"hle:h", 100000, "100k+"},
    };
    // First sight of each key in table order, then the remaining occurrences from several threads
    // (counted without the lock).
    for (const Row &r : rows) milestone_note(r.key);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t, &rows] {
            for (const Row &r : rows) {
                uint32_t more = r.count - 1;
                // Splits the rest so that the four shares add up exactly. For a count of 99999,
                // 99998 remain: threads 0 and 1 take 25000 each, threads 2 and 3 take 24999.
                uint32_t share = more / 4 + (static_cast<uint32_t>(t) < more % 4 ? 1 : 0);
                for (uint32_t i = 0; i < share; i++) milestone_note(r.key);
            }
        });
    }
    // Every thread must be done before the close, or late occurrences would be missing from the
    // counts.
    for (std::thread &t : threads) t.join();
    // Raises the first row from 1 to 2 occurrences, which moves it from bucket "1" to "2-9".
    milestone("sys:%u", 141u);  // formatted keys meet the same slot
    milestone_note("");          // ignored
    milestone_note(nullptr);     // ignored
    milestone_log_close();
    milestone_note("late");  // after the close: nothing more is written

    std::vector<std::string> lines = read_lines(path);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "# ps3vextor milestone log v1");
    EXPECT_EQ(lines.back(), "# end");
    std::vector<std::string> seen = first_seen(lines);
    // An equal size also shows that the empty, null and late keys got no line.
    ASSERT_EQ(seen.size(), std::size(rows));
    std::vector<std::string> counts = last_counts(lines);
    ASSERT_EQ(counts.size(), std::size(rows));
    for (size_t i = 0; i < std::size(rows); i++) {
        EXPECT_EQ(seen[i], std::to_string(i + 1) + "\t" + rows[i].key);
        // Used only in the failure message; the log itself gives just the bucket.
        uint32_t expect = rows[i].count + (i == 0 ? 1 : 0);  // sys:141 was formatted once more
        const char *bucket = i == 0 ? "2-9" : rows[i].bucket;
        EXPECT_EQ(counts[i], std::string("count\t") + rows[i].key + "\t" + bucket) << "count " << expect;
    }
}

TEST(Milestone, KeysWithTheSameHashBothGetSlots) {
    std::map<uint16_t, std::string> by_hash;
    std::string a;
    std::string b;
    // Ends at the first collision. There are only 65536 hash values, so one must occur by the
    // 65537th key.
    for (uint32_t i = 0; a.empty(); i++) {
        std::string k = "hle:k" + std::to_string(i);
        // emplace keeps the existing entry when the hash is taken, so it->second is the earlier
        // key with the same hash.
        auto [it, fresh] = by_hash.emplace(key_hash(k), k);
        if (!fresh) {
            a = it->second;
            b = k;
        }
    }
    ASSERT_NE(a, b);
    ASSERT_EQ(key_hash(a), key_hash(b));
    std::string path = temp_log("collide");
    open_log(path);
    milestone_note(a.c_str());
    milestone_note(b.c_str());
    // b ends at 1 + 11 = 12 occurrences and a at 2, so the two land in different buckets and a
    // mix-up between the slots would show.
    for (int i = 0; i < 11; i++) milestone_note(b.c_str());
    milestone_note(a.c_str());
    milestone_log_close();
    std::vector<std::string> lines = read_lines(path);
    std::vector<std::string> seen = first_seen(lines);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "1\t" + a);
    EXPECT_EQ(seen[1], "2\t" + b);
    std::vector<std::string> counts = last_counts(lines);
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], "count\t" + a + "\t2-9");
    EXPECT_EQ(counts[1], "count\t" + b + "\t10-99");
}

TEST(Milestone, AFullTableDropsNewKeysWithOneWarning) {
    std::string path = temp_log("full");
    open_log(path);
    testing::internal::CaptureStderr();
    // Fills the table exactly, with sys:0 to sys:2047; no warning is due yet.
    for (int i = 0; i < 2048; i++) milestone("sys:%d", i);
    milestone("sys:%d", 2048);  // the 2049th distinct key
    milestone("sys:%d", 2049);  // later ones are dropped silently
    milestone("sys:%d", 7);     // a known key is still counted
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[milestone] table full at 2048 keys -- dropping this key and later ones; raise MS_CAP\n");
    milestone_log_close();
    std::vector<std::string> lines = read_lines(path);
    std::vector<std::string> seen = first_seen(lines);
    ASSERT_EQ(seen.size(), 2048u);
    EXPECT_EQ(seen.back(), "2048\tsys:2047");
    std::vector<std::string> counts = last_counts(lines);
    ASSERT_EQ(counts.size(), 2048u);
    // sys:7 was seen again after the table filled up and sys:8 was not, so their buckets differ.
    EXPECT_EQ(counts[7], "count\tsys:7\t2-9");
    EXPECT_EQ(counts[8], "count\tsys:8\t1");
}

// Keys are kept to 95 characters; a longer key keeps meeting its own slot.
TEST(Milestone, ALongKeyIsCutAndStillCountedInOneSlot) {
    std::string path = temp_log("long");
    open_log(path);
    // 204 characters, of which the first 95 are kept: "hle:" and 91 times 'x'.
    std::string key = "hle:" + std::string(200, 'x');
    for (int i = 0; i < 3; i++) milestone_note(key.c_str());
    // The formatted path must cut the key the same way. All four occurrences then share one slot,
    // giving "2-9".
    milestone("%s", key.c_str());
    milestone_log_close();
    std::vector<std::string> lines = read_lines(path);
    std::vector<std::string> seen = first_seen(lines);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "1\t" + key.substr(0, 95));
    std::vector<std::string> counts = last_counts(lines);
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0], "count\t" + key.substr(0, 95) + "\t2-9");
}

// The log is completed both on a normal exit and on the runner's _Exit path.
TEST(Milestone, ClosedAtExitAndByTheDiagnosticsClose) {
    struct Case {
        const char *name;
        bool quick_exit;
    };
    for (const Case &c : {Case{"exit", false}, Case{"quick", true}}) {
        std::string path = temp_log(c.name);
        // Only the variable is set here; the child process started by EXPECT_EXIT inherits it and
        // opens the log with its first record.
        setenv("PS3_MILESTONE_OUT", path.c_str(), 1);
        bool quick = c.quick_exit;
        EXPECT_EXIT(
            {
                milestone("sys:%u", 5u);
                milestone("hle:%s", "sys_process_exit");
                if (quick) {
                    // _Exit runs no exit handlers, so the log has to be closed explicitly; the
                    // other case relies on the normal exit to do it.
                    diag_close_logs();
                    std::_Exit(0);
                }
                std::exit(0);
            },
            testing::ExitedWithCode(0), "");
        std::vector<std::string> lines = read_lines(path);
        ASSERT_GE(lines.size(), 4u) << c.name;
        // The end mark is written last, so finding it here shows that the child completed the log.
        EXPECT_EQ(lines.back(), "# end") << c.name;
        std::vector<std::string> seen = first_seen(lines);
        ASSERT_EQ(seen.size(), 2u) << c.name;
        EXPECT_EQ(seen[1], "2\thle:sys_process_exit");
        std::vector<std::string> counts = last_counts(lines);
        ASSERT_EQ(counts.size(), 2u);
        EXPECT_EQ(counts[0], "count\tsys:5\t1");
        std::remove(path.c_str());
    }
}
