// The build as a packager meets it: the tool built from the sources alone, with the
// test tools gone from the machine; the static and the dynamic package through
// Debian's checks; a stripped binary from every way of installing.
#include "flowed.h"
#include "harness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A shell command run in `dir`; its output, status and error together.
run_result shell(const std::string& command, const std::string& dir)
{
    // The time limit allows for whole builds. HOME is the working directory because the hiding
    // script keeps its file there, and the C locale keeps programs' messages in the English that
    // the tests search for.
    run_options options;
    options.timeout_seconds = 600;
    options.env = {"HOME=" + dir, "LC_ALL=C.UTF-8"};
    return run_command({"sh", "-c", command}, dir, options);
}

// The macros are string literals, joined to their neighbours at compile time. Paths are quoted for
// the shell, so they may hold spaces but no single quote. Standard error is merged into the
// output, where callers look for warnings.
std::string configure_command(const std::string& build, const std::string& options)
{
    return "'" CMAKE_COMMAND "' -S '" SOURCE_DIR "' -B '" + build + "' -G 'Unix Makefiles' " + options + " 2>&1";
}

bool has_symbol_table(const std::string& binary, const std::string& dir)
{
    // The pipeline's status is that of grep. A binary that is missing or unreadable therefore also
    // counts as having no table, and callers need another check that it exists.
    return shell("readelf -S '" + binary + "' | grep -q ' \\.symtab '", dir).status == 0;
}

// Configure, build and package, with tests off; gives the build directory's .deb.
// Under a umask of 002, as many users have: the packages must not show it.
std::string build_packages(const test_dir& build, const std::string& options)
{
    // A umask ends with its shell, so each of the three steps sets it anew.
    const run_result configured =
        shell("umask 002; " + configure_command(build.path(), "-DBUILD_TESTING=OFF " + options), build.path());
    EXPECT_EQ(configured.status, 0) << configured.out;
    EXPECT_EQ(configured.out.find("CMake Warning"), std::string::npos) << configured.out;
    const run_result built = shell("umask 002; '" CMAKE_COMMAND "' --build . -j 4 2>&1", build.path());
    EXPECT_EQ(built.status, 0) << built.out;
    const run_result packed = shell("umask 002; '" CPACK_COMMAND "' -G 'DEB;TGZ' 2>&1", build.path());
    EXPECT_EQ(packed.status, 0) << packed.out;
    // Looks at the top of the build directory only and takes the first match. The tarball made by
    // the same command is found later by its name pattern.
    for (const auto& entry : std::filesystem::directory_iterator(build.path()))
        if (entry.path().extension() == ".deb")
            return entry.path();
    // The empty string tells the caller to stop, after the failure has been recorded with the
    // packager's output.
    ADD_FAILURE() << "no .deb in " << build.path() << ":\n" << packed.out;
    return "";
}

// The parameter is true for the static tool and false for the dynamic one.
class Package : public testing::TestWithParam<bool> {};

// Builds the packages once for each kind of linking, checks the package's own data, then unpacks
// or installs the tool in three ways and inspects each binary.
TEST_P(Package, PassesLintianAndEveryWayOfInstallingStripsTheTool)
{
    const bool static_tool = GetParam();
    test_dir build;
    const std::string deb = build_packages(build, static_tool ? "-DLMSTAMP_STATIC=ON" : "-DLMSTAMP_STATIC=OFF");
    ASSERT_FALSE(deb.empty());

    const run_result lintian = shell("lintian --fail-on error,warning --no-tag-display-limit '" + deb + "'", build.path());
    EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
    // The status covers errors and warnings only; empty output also rules out any other remark
    // that lintian prints.
    EXPECT_EQ(lintian.out, "") << "lintian has something to say";

    const run_result control = shell("dpkg-deb -f '" + deb + "'", build.path());
    ASSERT_EQ(control.status, 0) << control.err;
    // The newline in the pattern ties it to the start of a field, so "Pre-Depends:" does not
    // match.
    if (static_tool)
        EXPECT_EQ(control.out.find("\nDepends:"), std::string::npos) << control.out;
    else
        EXPECT_NE(control.out.find("\nDepends: libc6 (>= "), std::string::npos) << control.out;

    // Unpacking needs no root, unlike installing the package. The tarball's top directory is
    // dropped, so that its path does not depend on the archive's name.
    ASSERT_EQ(shell("dpkg-deb -x '" + deb + "' deb && mkdir tgz && tar -C tgz --strip-components=1 -xzf lmstamp-*.tar.gz"
                    " && '" CMAKE_COMMAND "' --install . --strip --prefix installed >/dev/null",
                    build.path())
                  .status,
              0);
    // If the build's own binary had no symbol table, the checks below would pass without any
    // stripping.
    EXPECT_TRUE(has_symbol_table(build.at("lmstamp"), build.path())) << "nothing for strip to take away";
    for (const char* tool : {"deb/usr/bin/lmstamp", "tgz/bin/lmstamp", "installed/bin/lmstamp"}) {
        EXPECT_FALSE(has_symbol_table(build.at(tool), build.path())) << tool << " is not stripped";
        // Running the binary also shows that it exists and survived stripping, which the check for
        // a missing table cannot tell.
        const run_result version = run_command({build.at(tool), "--version"}, build.path());
        EXPECT_EQ(version.status, 0) << tool;
        EXPECT_EQ(version.out.rfind("lmstamp " LMSTAMP_VERSION "\n", 0), 0u) << tool;
    }
    EXPECT_EQ(shell("cmp deb/usr/share/doc/lmstamp/copyright docs/copyright", build.path()).status, 0);

    // Position-independent and with full RELRO either way; the static one a static
    // PIE, which loads nothing.
    const run_result elf = shell("readelf -hdlW deb/usr/bin/lmstamp; nm -D deb/usr/bin/lmstamp", build.path());
    // GNU_RELRO together with BIND_NOW makes RELRO full: all symbols are bound at load time, after
    // which the table of addresses can be made read-only.
    for (const char* mark : {"DYN (Position-Independent Executable file)", "BIND_NOW", "GNU_RELRO", "PIE"})
        EXPECT_NE(elf.out.find(mark), std::string::npos) << mark << " missing in\n" << elf.out;
    if (static_tool) {
        // An INTERP segment would name a dynamic loader, and a NEEDED entry a shared library.
        EXPECT_EQ(elf.out.find("INTERP"), std::string::npos) << elf.out;
        EXPECT_EQ(elf.out.find("(NEEDED)"), std::string::npos) << elf.out;
    } else {
        // Fortified glibc functions end in _chk, and nm puts the symbol version after the @.
        EXPECT_NE(elf.out.find("_chk@"), std::string::npos) << "no fortified call in\n" << elf.out;
    }
}

INSTANTIATE_TEST_SUITE_P(StaticAndDynamic, Package, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Static" : "Dynamic"; });

// What the tests need beyond the compiler and CMake, as the machine has it: the
// programs by name, GoogleTest by its files.
const char hide_test_tools[] =
    "set -e; : > \"$HOME/hidden\"; chmod 644 \"$HOME/hidden\"\n"
    "hide() { for p; do if [ -d \"$p\" ]; then mount -t tmpfs -o ro none \"$p\";"
    " elif [ -e \"$p\" ]; then mount --bind \"$HOME/hidden\" \"$p\"; fi; done; }\n"
    "hide_programs() { for p; do for q in $(which -a \"$p\"); do hide \"$q\"; done; done; }\n"
    "hide_gtest() { hide /usr/include/gtest /usr/include/gmock /usr/src/googletest /usr/src/gtest "
    "/usr/lib/*/cmake/GTest /usr/lib/*/libgtest*.a /usr/lib/*/libgmock*.a; }\n";
// One list split by the shell at its spaces, used both to hide the programs and to check that they
// are gone.
const char test_programs[] = "strace valgrind setfacl getfacl setfattr getfattr groff pre-commit git lintian";

// Runs `command` where the given test tools are hidden from every program.
run_result without(const std::string& hiding, const std::string& command, const test_dir& dir)
{
    // The script begins with "set -e", so a mount that fails ends it before the command runs. Each
    // call overwrites the script of the one before.
    dir.write("hidden.sh", std::string(hide_test_tools) + hiding + "\n" + command + "\n");
    // The mounts live in a namespace of their own, with private propagation, so the machine does
    // not see them and they vanish when the shell exits.
    return shell("exec unshare --mount --propagation private sh hidden.sh", dir.path());
}


bool can_hide(const test_dir& dir)
{
    // A trial on a directory that the compiler needs anyway: the result is false where namespaces
    // or mounts are refused, and also where the mount hid nothing.
    return without("hide /usr/include", "test ! -e /usr/include/stdio.h", dir).status == 0;
}

TEST(Configure, WithTestsOffNeedsNothingButTheCompilerAndCMake)
{
    test_dir dir;
    if (!can_hide(dir))
        GTEST_SKIP() << "cannot mount in a namespace of our own, so nothing can be hidden";
    // Before configuring, the script proves the hiding: status 99 if a program is still found, and
    // an early end if the GoogleTest header is. Programs are covered by a file without execute
    // permission, which is why "command -v" passes over them.
    const run_result run = without("hide_gtest; hide_programs " + std::string(test_programs),
                                   "for p in " + std::string(test_programs) +
                                       "; do if command -v $p; then exit 99; fi; done; "
                                       "test ! -e /usr/include/gtest/gtest.h; " +
                                       configure_command(dir.at("b"), "-DBUILD_TESTING=OFF") +
                                       " && '" CMAKE_COMMAND "' --build b -j 4 2>&1 && b/lmstamp --version",
                                   dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out.find("CMake Warning"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\nlmstamp " LMSTAMP_VERSION "\n"), std::string::npos) << run.out;
}

TEST(Configure, WithTestsOnAMissingTestToolNamesItsDebianPackage)
{
    test_dir dir;
    if (!can_hide(dir))
        GTEST_SKIP() << "cannot mount in a namespace of our own, so nothing can be hidden";
    // The package is not always called like the program: setfacl comes from acl and groff from
    // groff-base.
    const struct {
        std::string hiding, says;
    } cases[] = {
        {"hide_gtest", "The tests need GoogleTest: install it with 'sudo apt-get install libgtest-dev'"},
        {"hide_programs strace", "The tests need strace: install it with 'sudo apt-get install strace'"},
        {"hide_programs setfacl", "The tests need setfacl: install it with 'sudo apt-get install acl'"},
        {"hide_programs groff", "The tests need groff: install it with 'sudo apt-get install groff-base'"},
        {"hide_programs pre-commit", "The tests need pre-commit: install it with 'sudo apt-get install pre-commit'"},
        {"hide_programs lintian", "The tests need lintian: install it with 'sudo apt-get install lintian'"},
    };
    for (const auto& c : cases) {
        // CMake keeps what it found in its cache, so an old build directory could hide the tool's
        // absence.
        std::filesystem::remove_all(dir.at("b"));
        const run_result run = without(c.hiding, configure_command(dir.at("b"), ""), dir);
        EXPECT_NE(run.status, 0) << c.hiding;
        // CMake wraps long messages, so the sentence is sought in the flowed text and not in the
        // raw output.
        EXPECT_NE(flowed(run.out).find(c.says), std::string::npos) << c.hiding << ":\n" << run.out;
        EXPECT_NE(flowed(run.out).find("(or configure with -DBUILD_TESTING=OFF)"), std::string::npos) << run.out;
    }
}

}  // namespace
