// The local shader caches on real files: a round trip, damaged and foreign files, the fallback names,
// the size rules, the index growth, a process killed in the middle of rewriting its file, and a close
// while the writer is stuck inside a write.
#include "gpu/renderer/renderer.h"
#include "gpu/renderer/shader_cache.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The four leading bytes are the SPIR-V magic number in little-endian order, which the cache
// demands of a blob. Copying at most size bytes lets the size test build a three-byte blob without
// writing past its end.
std::vector<uint8_t> blob(uint32_t size, uint8_t fill) {
    std::vector<uint8_t> b(size, fill);
    const uint8_t magic[4] = {0x03, 0x02, 0x23, 0x07};
    std::memcpy(b.data(), magic, std::min<uint32_t>(4, size));
    return b;
}

// One record as the file holds it.
std::vector<uint8_t> record(uint64_t key, const std::vector<uint8_t> &b) {
    // The layout is the key in 8 bytes, the size in 4, the check in 4, then the blob, all integers
    // little-endian. A 40-byte blob therefore makes a 56-byte record. The check covers the key and
    // the size as well as the blob, so a test that alters any of them must compute it again.
    std::vector<uint8_t> r(16 + b.size());
    for (int i = 0; i < 8; ++i) r[i] = static_cast<uint8_t>(key >> (8 * i));
    uint32_t size = static_cast<uint32_t>(b.size());
    uint32_t check = shader_cache_check(key, size, b.data());
    for (int i = 0; i < 4; ++i) {
        r[8 + i] = static_cast<uint8_t>(size >> (8 * i));
        r[12 + i] = static_cast<uint8_t>(check >> (8 * i));
    }
    std::memcpy(r.data() + 16, b.data(), b.size());
    return r;
}

std::vector<uint8_t> read_all(const std::string &path) {
    // A missing file yields an empty vector, just as an empty file does; callers rely on this to
    // compare lengths and to poll for a file that is not there yet.
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

void write_all(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Each test gets its own folder and a cache that has loaded nothing yet. The folder, the adapter
// id, the wait time and the write hook are process-wide settings, so SetUp puts them all back
// before a test starts.
class ShaderCache : public ::testing::Test {
protected:
    std::string folder;
    LocalShaderCache cache{"XS", "xs", 3, {}, {}, 0, false, nullptr, {}, 0, 0};

    void SetUp() override {
        // The process id and the test name together keep test processes that run side by side out
        // of each other's folders.
        folder = (fs::temp_directory_path() / ("vextor_cache_" + std::to_string(::getpid()) + "_" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                     .string();
        fs::remove_all(folder);
        fs::create_directories(folder);
        setenv("PS3_SHADERCACHE", folder.c_str(), 1);
        g_adapter_cache_id[0] = '\0';
        shader_cache_set_wait_ms_for_tests(5000);
        shader_cache_write_hook = nullptr;
    }
    void TearDown() override {
        // The close comes first because it waits for a pending write. If the folder were removed
        // earlier, the writer could still put a file there afterwards.
        shader_cache_close(&cache);
        shader_cache_write_hook = nullptr;
        shader_cache_set_wait_ms_for_tests(5000);
        fs::remove_all(folder);
    }
    std::string primary() const { return folder + "/xs_v3_dxbc.cache"; }
    // Loads afresh, returning what the load printed.
    std::string reload() {
        // Closing first lets the pending write reach the disk and drops the records in memory, so
        // whatever a lookup finds afterwards was read from a file.
        shader_cache_close(&cache);
        testing::internal::CaptureStdout();
        shader_cache_load(&cache);
        return testing::internal::GetCapturedStdout();
    }
    bool has(uint64_t key, const std::vector<uint8_t> &want) {
        uint32_t size = 0;
        const uint8_t *p = shader_cache_lookup(&cache, key, &size);
        // The order matters: a null result stops before the sizes are compared, and equal sizes
        // are needed before memcmp may read that many bytes from both. A missing key and a
        // differing blob both give false.
        return p != nullptr && size == want.size() && std::memcmp(p, want.data(), size) == 0;
    }
};

TEST_F(ShaderCache, RecordsWrittenByTheWriterLoadInTheNextRun) {
    // The blobs of 4 bytes and 1 MiB are the smallest and largest the cache accepts.
    std::vector<uint8_t> a = blob(100, 1), b = blob(4, 2), c = blob(1 << 20, 3);
    ASSERT_EQ(shader_cache_append(&cache, 11, a.data(), 100), 1);
    ASSERT_EQ(shader_cache_append(&cache, 22, b.data(), 4), 1);
    shader_cache_schedule_write(&cache);
    ASSERT_EQ(shader_cache_append(&cache, 33, c.data(), 1 << 20), 1);
    shader_cache_schedule_write(&cache);  // replaces the job not yet written, or follows it
    std::string out = reload();
    EXPECT_NE(out.find("[XS] local shader cache: " + primary()), std::string::npos) << out;
    // Three headers of 16 bytes plus blobs of 100, 4 and 1048576 bytes make 1048728. The two equal
    // numbers show that the whole file was accepted.
    EXPECT_NE(out.find("3 records, 1048728/1048728 bytes\n"), std::string::npos) << out;
    EXPECT_TRUE(has(11, a) && has(22, b) && has(33, c));
    EXPECT_EQ(cache.writer, nullptr);  // a whole file is not rewritten
    uint32_t size = 0;
    EXPECT_EQ(shader_cache_lookup(&cache, 44, &size), nullptr);
}

TEST_F(ShaderCache, TheFilesEdgeCases) {
    std::vector<uint8_t> one = record(1, blob(40, 9));
    std::vector<uint8_t> two = record(2, blob(40, 8));
    struct Row {
        const char *what;
        std::vector<uint8_t> file;
        uint32_t records;
        bool tail_rejected;
        // 0 stands for a file without one valid record; read_all gives the same length for an
        // empty and for an absent file.
        size_t rewritten;  // the file's length after the close (what it had when not rewritten)
    };
    std::vector<uint8_t> damaged = one;
    damaged.insert(damaged.end(), two.begin(), two.end());
    // Offset 20 within the record is byte 4 of its blob, the first one after the magic number. The
    // header and the magic stay intact, so only the check can reject the record.
    damaged[one.size() + 20] ^= 1;  // the second record's check fails
    std::vector<uint8_t> long_blob = one;
    std::vector<uint8_t> cut = record(3, blob(400, 7));
    // The header still announces 400 bytes of blob, but only 184 remain after the 16-byte header.
    cut.resize(200);
    long_blob.insert(long_blob.end(), cut.begin(), cut.end());
    std::vector<uint8_t> same_key = one;
    // The same key with another fill: both records count as valid and stay in the file, while the
    // lookup must return the first one.
    std::vector<uint8_t> again = record(1, blob(40, 5));
    same_key.insert(same_key.end(), again.begin(), again.end());
    std::vector<uint8_t> dxbc = record(4, blob(64, 6));
    std::memcpy(dxbc.data() + 16, "DXBC", 4);
    uint32_t size = 64;
    // The check is made again over the changed bytes, so the record is refused for its blob's
    // format and not for a failed check.
    uint32_t check = shader_cache_check(4, size, dxbc.data() + 16);
    for (int i = 0; i < 4; ++i) dxbc[12 + i] = static_cast<uint8_t>(check >> (8 * i));
    const Row rows[] = {
        {"seven bytes", std::vector<uint8_t>(7, 0x55), 0, true, 0},
        {"one valid record", one, 1, false, one.size()},
        {"a damaged second record", damaged, 1, true, one.size()},
        {"a blob longer than the file", long_blob, 1, true, one.size()},
        {"two records of one key", same_key, 2, false, same_key.size()},
        {"a Windows build's DXBC record", dxbc, 0, true, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        write_all(primary(), r.file);
        std::string out = reload();
        EXPECT_NE(out.find(std::to_string(r.records) + " records"), std::string::npos) << out;
        EXPECT_EQ(out.find("(invalid tail rejected)") != std::string::npos, r.tail_rejected) << out;
        if (r.records > 0) {
            EXPECT_TRUE(has(1, blob(40, 9)));  // the first record of a key wins
        }
        // The close must precede the length check, so that any rewrite of the file has finished.
        // It also leaves no writer running when the next row replaces the file.
        shader_cache_close(&cache);
        EXPECT_EQ(read_all(primary()).size(), r.rewritten);
    }
}

TEST_F(ShaderCache, OtherNamesAreReadAndStoredUnderThePrimaryName) {
    std::vector<uint8_t> a = record(7, blob(32, 1));
    std::vector<uint8_t> b = record(8, blob(32, 2));
    std::snprintf(g_adapter_cache_id, sizeof g_adapter_cache_id, "%s", "10DE_1234_00000000_0_0000000000000001");
    write_all(folder + "/xs_v3_10DE_1234_00000000_0_0000000000000001.cache", a);
    // This file fits the prefix and version too. The count of one record below shows that only the
    // adapter's file was read and the two were not merged.
    write_all(folder + "/xs_v3_older.cache", b);
    std::string out = reload();
    EXPECT_NE(out.find("1 records"), std::string::npos) << out;
    EXPECT_TRUE(has(7, blob(32, 1)));
    shader_cache_close(&cache);
    // After the close the primary name holds the adapter file's content byte for byte, so the next
    // run finds it there.
    EXPECT_EQ(read_all(primary()), a);
    // Without the adapter's file, the newest file of the same prefix and version.
    fs::remove(primary());
    fs::remove(folder + "/xs_v3_10DE_1234_00000000_0_0000000000000001.cache");
    write_all(folder + "/xs_v2_newer.cache", a);  // another version: never read
    // Moving the time back an hour makes the order certain; two files written in quick succession
    // could otherwise carry equal timestamps.
    fs::last_write_time(folder + "/xs_v3_older.cache", fs::file_time_type::clock::now() - std::chrono::hours(1));
    write_all(folder + "/xs_v3_newest.cache", record(9, blob(32, 3)));
    reload();
    EXPECT_TRUE(has(9, blob(32, 3)));
    EXPECT_FALSE(has(8, blob(32, 2)));
    shader_cache_close(&cache);
    EXPECT_EQ(read_all(primary()), record(9, blob(32, 3)));
    g_adapter_cache_id[0] = '\0';
}

TEST_F(ShaderCache, SizesAndTheIndexGrowth) {
    struct Row {
        uint32_t size;
        int accepted;
    };
    // The accepted range is 4 bytes to 1 MiB, both included, and each end is tried with its
    // neighbour outside.
    const Row rows[] = {{3, 0}, {4, 1}, {1 << 20, 1}, {(1 << 20) + 1, 0}};
    uint64_t key = 100;
    for (const Row &r : rows) {
        std::vector<uint8_t> b = blob(r.size, 1);
        EXPECT_EQ(shader_cache_append(&cache, key++, b.data(), r.size), r.accepted) << r.size;
    }
    // The length is allowed, so the missing magic number alone causes the refusal.
    std::vector<uint8_t> not_spirv(16, 0);
    EXPECT_EQ(shader_cache_append(&cache, key++, not_spirv.data(), 16), 0);
    EXPECT_EQ(cache.capacity, 512u);
    // 384 records fill three quarters of 512; the 385th doubles the index.
    std::vector<uint8_t> small = blob(8, 4);
    while (cache.count < 384) ASSERT_EQ(shader_cache_append(&cache, key++, small.data(), 8), 1);
    EXPECT_EQ(cache.capacity, 512u);
    ASSERT_EQ(shader_cache_append(&cache, key++, small.data(), 8), 1);
    EXPECT_EQ(cache.capacity, 1024u);
    // Doubling the index must keep the old entries reachable. Keys 100 to 104 went to the size and
    // format cases, so from 200 on every key holds the small blob; steps of 37 sample eight keys
    // up to 459.
    for (uint64_t k = 200; k < key; k += 37) EXPECT_TRUE(has(k, small)) << k;
}

TEST_F(ShaderCache, AProcessKilledWhileRewritingLeavesAWholeFile) {
    std::vector<uint8_t> data;
    for (uint64_t k = 0; k < 48; ++k) {
        // One record takes 262160 bytes, so the full set is about 12 MB and a rewrite lasts long
        // enough for the kill to land inside it.
        std::vector<uint8_t> r = record(k, blob(256 * 1024, static_cast<uint8_t>(k)));
        data.insert(data.end(), r.begin(), r.end());
    }
    write_all(primary(), record(999, blob(64, 1)));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The lengths run from 1 to 48 records and start over, so successive files differ in size
        // and each is a prefix of data. The loop has no exit: the child ends only by the signal
        // and never reaches TearDown, which would delete the folder under the parent.
        for (uint32_t n = 1;; n = n % 48 + 1) {
            size_t bytes = 0;
            for (uint32_t i = 0; i < n; ++i) bytes += 16 + 256 * 1024;
            shader_cache_write_file(primary(), "XS", data.data(), bytes);
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting until the child is gone ensures that nothing changes the file between the read and
    // the reload.
    waitpid(child, &status, 0);
    std::vector<uint8_t> file = read_all(primary());
    std::string out = reload();
    EXPECT_EQ(out.find("(invalid tail rejected)"), std::string::npos) << out;
    // Every byte of the file belongs to a valid record, so neither a torn record nor leftovers of
    // a longer file are present.
    EXPECT_EQ(cache.valid, file.size());
    // Either no rewrite had finished and the first file is still there, or one had, and key 0 is
    // in it whatever its length.
    EXPECT_TRUE(has(999, blob(64, 1)) || has(0, blob(256 * 1024, 0)));
}

TEST_F(ShaderCache, CloseWithAStalledWriterLeavesItItsOwnObjects) {
    // These are static because the hook captures nothing and the writer may still use them while
    // the test's own frame is unwinding. They keep their values when the test is repeated in one
    // process, hence the resets below.
    static std::mutex m;
    static std::condition_variable cv;
    static bool release = false;
    static std::atomic<bool> entered{false};
    release = false;
    entered = false;
    shader_cache_write_hook = [](const char *) {
        entered = true;
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [] { return release; });
    };
    shader_cache_set_wait_ms_for_tests(50);
    std::vector<uint8_t> a = blob(64, 1);
    ASSERT_EQ(shader_cache_append(&cache, 5, a.data(), 64), 1);
    shader_cache_schedule_write(&cache);
    while (!entered) std::this_thread::yield();
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    // The writer is known to be inside the hook by now, so this close must run into its 50 ms
    // limit.
    shader_cache_close(&cache);
    auto waited = std::chrono::steady_clock::now() - t0;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[XS] local cache flush timed out; previous file retained"), std::string::npos) << err;
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(cache.writer, nullptr);
    // The cache's own data is gone while the writer is still blocked; the record it writes later
    // must come from its own copy.
    EXPECT_TRUE(cache.data.empty());
    EXPECT_FALSE(cache.loaded);
    // The writer goes on when the disk answers, writes its snapshot and frees what it kept.
    {
        // The flag changes under the mutex so that the writer cannot test it, miss the change and
        // then sleep through the notification.
        std::lock_guard<std::mutex> l(m);
        release = true;
    }
    cv.notify_all();
    // Nothing can join the abandoned writer, so the test polls for its file for up to about five
    // seconds.
    for (int i = 0; i < 500 && read_all(primary()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_all(primary()), record(5, a));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shader_cache_write_hook = nullptr;
}

TEST_F(ShaderCache, AFailedWriteReportsErrnoAndKeepsThePreviousFile) {
    // A regular file stands where the folder would go: the folder cannot be made, the write fails.
    std::string blocker = folder + "/file";
    write_all(blocker, {1});
    setenv("PS3_SHADERCACHE", (blocker + "/sub").c_str(), 1);
    std::vector<uint8_t> a = blob(16, 1);
    ASSERT_EQ(shader_cache_append(&cache, 1, a.data(), 16), 1);
    // The capture starts before the write is scheduled because the writer may fail at once on its
    // own thread.
    testing::internal::CaptureStderr();
    shader_cache_schedule_write(&cache);
    EXPECT_TRUE(has(1, a));  // the run goes on with it
    shader_cache_close(&cache);
    std::string err = testing::internal::GetCapturedStderr();
    // On Linux errno 20 is ENOTDIR: a path component is not a directory.
    EXPECT_NE(err.find("[XS] local cache write failed (err=20)"), std::string::npos) << err;
    EXPECT_EQ(read_all(blocker), std::vector<uint8_t>{1});
}

}  // namespace
