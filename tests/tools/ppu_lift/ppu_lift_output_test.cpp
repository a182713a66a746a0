// The ppu-lift program and its -o output: whatever the output name is on disk, the lifted C++ goes
// where the name leads and the name stays what it was: a symlink stays a link (its file gets the
// text), a device stays the device ("-o /dev/null" is the usual check that a program lifts). The
// program runs on a small executable built here, one function that returns, in a scratch folder.
#include "platform/platform_file.h"
#include "platform/platform_process.h"
#include "tests/platform/platform_test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace {

void put16(std::vector<uint8_t> &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

void put64(std::vector<uint8_t> &b, size_t at, uint64_t v) {
    put32(b, at, static_cast<uint32_t>(v >> 32));
    put32(b, at + 4, static_cast<uint32_t>(v));
}

// A big-endian ELFv1 PowerPC 64 executable: .text holding one blr at 0x10000, its .opd descriptor
// at 0x20000 and a symbol naming it.
std::vector<uint8_t> one_function_elf() {
    const char shstr[] = "\0.text\0.opd\0.symtab\0.strtab\0.shstrtab";
    const char str[] = "\0main";
    struct Section {
        uint32_t name, type;
        uint64_t flags, addr;
        std::vector<uint8_t> bytes;
        uint32_t link;
        uint64_t entsize;
    };
    std::vector<uint8_t> text(4), opd(24), syms(48);
    put32(text, 0, 0x4E800020u);  // blr
    put64(opd, 0, 0x10000);
    put64(opd, 8, 0x28000);  // the TOC
    put32(syms, 24, 1);       // "main"
    syms[28] = 0x12;          // global function
    put16(syms, 30, 2);       // in .opd
    put64(syms, 32, 0x20000);
    put64(syms, 40, 24);
    std::vector<Section> sections = {
        {0, 0, 0, 0, {}, 0, 0},
        {1, 1, 0x6, 0x10000, text, 0, 0},
        {7, 1, 0x3, 0x20000, opd, 0, 0},
        {12, 2, 0, 0, syms, 4, 24},
        {20, 3, 0, 0, std::vector<uint8_t>(str, str + sizeof str), 0, 0},
        {28, 3, 0, 0, std::vector<uint8_t>(shstr, shstr + sizeof shstr), 0, 0},
    };
    std::vector<uint8_t> file(64);
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', 2, 2, 1};
    std::memcpy(file.data(), ident, sizeof ident);
    put16(file, 16, 2);   // an executable
    put16(file, 18, 21);  // PowerPC 64
    put32(file, 20, 1);
    put64(file, 24, 0x20000);
    put16(file, 52, 64);
    put16(file, 58, 64);
    put16(file, 60, static_cast<uint16_t>(sections.size()));
    put16(file, 62, 5);
    std::vector<uint64_t> offsets;
    for (const Section &s : sections) {
        offsets.push_back(file.size());
        file.insert(file.end(), s.bytes.begin(), s.bytes.end());
        file.resize((file.size() + 7) & ~size_t{7});
    }
    put64(file, 40, file.size());
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section &s = sections[i];
        const size_t h = file.size();
        file.resize(h + 64);
        put32(file, h, s.name);
        put32(file, h + 4, s.type);
        put64(file, h + 8, s.flags);
        put64(file, h + 16, s.addr);
        put64(file, h + 24, i == 0 ? 0 : offsets[i]);
        put64(file, h + 32, s.bytes.size());
        put32(file, h + 40, s.link);
        put64(file, h + 48, 8);
        put64(file, h + 56, s.entsize);
    }
    return file;
}

// The executable as dir/prog.elf; its path.
std::string write_program(const TestFolder &dir) {
    const std::vector<uint8_t> elf = one_function_elf();
    test_write_text(dir.join("prog.elf"), std::string(elf.begin(), elf.end()));
    return dir.join("prog.elf");
}

// Runs ppu-lift <elf> -o <out>; its exit status, its messages in *log.
uint32_t run_lift(const TestFolder &dir, const std::string &elf, const std::string &out, std::string *log) {
    PlatformSpawnOptions options;
    options.stderr_path = dir.join("lift.log");
    PlatformProcess proc;
    std::string error;
    EXPECT_TRUE(platform_process_spawn(&proc, {PPU_LIFT, elf, "-o", out}, options, &error)) << error;
    PlatformExitStatus status;
    // A guard only: the lift of one function takes milliseconds.
    EXPECT_EQ(platform_process_wait(&proc, 120000, &status), PLATFORM_WAIT_EXITED);
    *log = test_read_text(dir.join("lift.log"));
    platform_file_remove(dir.join("lift.log"));
    return status.status;
}

std::string link_text(const std::string &path) {
    char buf[4096];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string("(no link)") : std::string(buf, static_cast<size_t>(n));
}

TEST(PpuLiftOutput, ASymlinkedOutputStaysALinkAndItsFileGetsTheText) {
    struct Case {
        const char *what;
        bool target_exists;
    } cases[] = {{"a link to an older output", true}, {"a link to an output still to be made", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TestFolder dir;
        const std::string elf = write_program(dir);
        ASSERT_TRUE(platform_create_directories(dir.join("generated")));
        if (c.target_exists) test_write_text(dir.join("generated/lifted.cpp"), "// an older lift\n");
        ASSERT_EQ(symlink("generated/lifted.cpp", dir.join("lifted.cpp").c_str()), 0);

        std::string log;
        ASSERT_EQ(run_lift(dir, elf, dir.join("lifted.cpp"), &log), 0u) << log;
        EXPECT_EQ(link_text(dir.join("lifted.cpp")), "generated/lifted.cpp");
        const std::string text = test_read_text(dir.join("generated/lifted.cpp"));
        EXPECT_EQ(text.rfind("// Lifted by ppu-lift from prog.elf.", 0), 0u) << text.substr(0, 200);
        EXPECT_NE(text.find("// func_00010000: main\nvoid func_00010000(PpuContext *) {"), std::string::npos) << text;
        EXPECT_EQ(test_list_folder(dir.path), (std::vector<std::string>{"generated", "lifted.cpp", "prog.elf"}));
        EXPECT_EQ(test_list_folder(dir.join("generated")), std::vector<std::string>{"lifted.cpp"});
    }
}

// A copy of /dev/null made in the scratch folder stands for the real one, which is never touched.
TEST(PpuLiftOutput, ADeviceOutputStaysTheDevice) {
    TestFolder dir;
    const std::string device = dir.join("null");
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
        GTEST_SKIP() << "cannot make a device here: " << std::strerror(errno);
    }
    const std::string elf = write_program(dir);
    ASSERT_EQ(symlink("null", dir.join("out.cpp").c_str()), 0);
    for (const char *name : {"null", "out.cpp"}) {
        SCOPED_TRACE(name);
        std::string log;
        ASSERT_EQ(run_lift(dir, elf, dir.join(name), &log), 0u) << log;
        struct stat st {};
        ASSERT_EQ(lstat(device.c_str(), &st), 0);
        EXPECT_TRUE(S_ISCHR(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(1, 3));
        EXPECT_EQ(link_text(dir.join("out.cpp")), "null");
        EXPECT_EQ(test_list_folder(dir.path), (std::vector<std::string>{"null", "out.cpp", "prog.elf"}));
    }
}

// An output whose folder is missing fails with the reason and makes nothing.
TEST(PpuLiftOutput, AnOutputThatCannotBeWrittenFailsWithTheReason) {
    TestFolder dir;
    const std::string elf = write_program(dir);
    ASSERT_EQ(symlink("missing/lifted.cpp", dir.join("lifted.cpp").c_str()), 0);
    std::string log;
    EXPECT_EQ(run_lift(dir, elf, dir.join("lifted.cpp"), &log), 1u);
    EXPECT_NE(log.find("ppu-lift: cannot write " + dir.join("lifted.cpp") + ": No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_EQ(link_text(dir.join("lifted.cpp")), "missing/lifted.cpp");
    EXPECT_EQ(test_list_folder(dir.path), (std::vector<std::string>{"lifted.cpp", "prog.elf"}));
}

}  // namespace
