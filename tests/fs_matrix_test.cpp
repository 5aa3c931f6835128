// The tool on real file systems, each mounted for the test in a temporary
// directory: local ones (tmpfs, xfs, btrfs, overlayfs), FAT, exFAT and NTFS
// through their FUSE drivers, a read-only squashfs image, bindfs with and without
// --chmod-ignore, and sshfs against an sshd on 127.0.0.1. On each that can hold
// the files the sample collection is stamped with --all and by classic runs, and
// given its times by --restore-times: bytes as on ext4, times kept to the file
// system's step, durable by the means that reach its device, and --check content
// afterwards. Where the tool must leave the files alone, each is reported with
// its reason and nothing changes. A file system that cannot be had here (not
// root, no loop devices or FUSE, a program missing) is skipped, saying why.
#include "fsport/fs_traits.h"
#include "harness.h"
#include "landing_race.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <netinet/in.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const time_t written = utc(1998, 3, 5, 13, 47, 59);
const time_t cloned = utc(2020, 6, 1, 8, 30, 0);  // a checkout's time, before --restore-times
const long long second = 1000000000LL;
const std::string examples = SOURCE_DIR "/examples/";
const std::string golden = SOURCE_DIR "/tests/golden/sample/";

std::string slurp(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

std::vector<std::string> sample_names()
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(examples))
        names.push_back(entry.path().filename());
    return names;
}

bool of_a_kind(const std::string& name)
{
    return name != "notes.txt";
}

// A command run quietly: "" when it succeeded, else what it said.
std::string quietly(const std::vector<std::string>& command)
{
    const run_result r = run_command(command, "/");
    if (r.status == 0)
        return "";
    std::string said = command[0] + " ended with status " + std::to_string(r.status) + ": " + r.err + r.out;
    return said;
}

bool on_path(const std::string& program)
{
    std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin");
    for (std::string dir; std::getline(path, dir, ':');)
        if (access((dir + "/" + program).c_str(), X_OK) == 0)
            return true;
    return access(("/usr/sbin/" + program).c_str(), X_OK) == 0 || access(("/sbin/" + program).c_str(), X_OK) == 0;
}

bool kernel_has(const std::string& type)
{
    std::ifstream table("/proc/filesystems");
    for (std::string line; std::getline(table, line);)
        if (line.size() >= type.size() && line.compare(line.size() - type.size(), type.size(), type) == 0 &&
            (line.size() == type.size() || line[line.size() - type.size() - 1] == '\t'))
            return true;
    return false;
}

// A file with known bytes, mode and both times: some FUSE drivers keep no time
// that is given alone.
void put_file(const std::string& path, const std::string& bytes, time_t mtime, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    struct stat s {};
    ASSERT_EQ(stat(path.c_str(), &s), 0) << path;
    if ((s.st_mode & 07777) != mode) {  // FAT has one mode, and its driver refuses every chmod
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    }
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stamp_state {
    std::string bytes;
    struct timespec mtime;
    mode_t mode;
};

// The names of a directory in the order it lists them, the scratch directory aside.
std::vector<std::string> listing(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(d))
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0 &&
                std::strcmp(entry->d_name, "$$$") != 0)
                names.emplace_back(entry->d_name);
        closedir(d);
    }
    return names;
}

std::map<std::string, stamp_state> state_of(const std::string& dir)
{
    std::map<std::string, stamp_state> state;
    for (const std::string& name : sample_names()) {
        struct stat s {};
        EXPECT_EQ(lstat((dir + "/" + name).c_str(), &s), 0) << dir << "/" << name;
        state[name] = {slurp(dir + "/" + name), s.st_mtim, s.st_mode & 07777};
    }
    return state;
}

bool within(const timespec& shown, time_t wanted, long long step_ns)
{
    const long long apart = (static_cast<long long>(shown.tv_sec) - wanted) * second + shown.tv_nsec;
    return (apart < 0 ? -apart : apart) < step_ns;
}

// A file system mounted for one test, and everything it took: unmounted, its loop
// device detached and its server ended when the test is done.
struct mounted {
    test_dir scratch;        // images, layers, the server's side
    std::string dir;         // where the tool runs
    std::string fill_dir;    // where the collection is written (the mount, or what it shows)
    std::string loop;        // a loop device attached by hand
    pid_t server = -1;
    bool is_mounted = false;
    bool prefilled = false;  // the collection is there already, as it was written

    mounted() : dir(scratch.at("mnt")), fill_dir(dir) { std::filesystem::create_directory(dir); }
    ~mounted()
    {
        if (is_mounted && quietly({"umount", dir}) != "")
            quietly({"umount", "-l", dir});
        if (!loop.empty())
            quietly({"losetup", "-d", loop});
        if (server > 0) {
            kill(server, SIGTERM);
            waitpid(server, nullptr, 0);
        }
    }
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;

    // Attaches an image to a loop device of its own (exFAT and NTFS drivers want a block device).
    std::string attach(const std::string& image)
    {
        const run_result r = run_command({"losetup", "--find", "--show", image}, "/");
        if (r.status != 0)
            return "losetup: " + r.err;
        loop = r.out.substr(0, r.out.find('\n'));
        return "";
    }
};

// The sample collection as a checkout would have it: each file with the given
// time and mode; the scratch directory of an earlier run gone.
void fill(const std::string& dir, time_t mtime, mode_t mode)
{
    std::error_code ignored;
    std::filesystem::remove_all(dir + "/$$$", ignored);
    for (const std::string& name : sample_names())
        put_file(dir + "/" + name, slurp(examples + name), mtime, mode);
}

// An image of the given size, sparse.
std::string image(const mounted& m, const std::string& name, off_t size)
{
    const std::string path = m.scratch.at(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const bool made = fd >= 0 && ftruncate(fd, size) == 0;
    if (fd >= 0)
        close(fd);
    return made ? path : "";
}

std::string mount_image(mounted& m, const std::vector<std::string>& mkfs, off_t size, const std::string& type)
{
    const std::string img = image(m, "fs.img", size);
    std::vector<std::string> make = mkfs;
    make.push_back(img);
    if (const std::string failed = quietly(make); !failed.empty())
        return failed;
    if (const std::string failed = quietly({"mount", "-t", type, "-o", "loop", img, m.dir}); !failed.empty())
        return failed;
    m.is_mounted = true;
    return "";
}

// An sshd of the test's own on a free port of 127.0.0.1, root logging in with a
// key made for the test, and sshfs mounting a directory of the scratch area.
int free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(s);
    return port;
}

bool accepts(int port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool up = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return up;
}

std::string mount_sshfs(mounted& m)
{
    const std::string keys = m.scratch.at("keys");
    std::filesystem::create_directory(keys);
    for (const char* key : {"host", "user"})
        if (const std::string failed = quietly({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys + "/" + key});
            !failed.empty())
            return failed;
    std::filesystem::copy_file(keys + "/user.pub", keys + "/authorized_keys");
    // The privilege separation directory that the package's start-up makes.
    std::filesystem::create_directories("/run/sshd");
    const int port = free_port();
    std::ofstream(keys + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << keys
                                         << "/host\nAuthorizedKeysFile " << keys
                                         << "/authorized_keys\nPermitRootLogin prohibit-password\n"
                                            "PasswordAuthentication no\nStrictModes no\nUsePAM no\n"
                                            "Subsystem sftp internal-sftp\n";
    const std::string sshd = access("/usr/sbin/sshd", X_OK) == 0 ? "/usr/sbin/sshd" : "sshd";
    m.server = fork();
    if (m.server == 0) {
        const std::string config = keys + "/sshd_config", log = keys + "/sshd.log";
        execlp(sshd.c_str(), sshd.c_str(), "-D", "-f", config.c_str(), "-E", log.c_str(), nullptr);
        _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!accepts(port) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!accepts(port))
        return "sshd did not start: " + slurp(keys + "/sshd.log");
    m.fill_dir = m.scratch.at("server");
    std::filesystem::create_directory(m.fill_dir);
    const std::string failed =
        quietly({"sshfs", "-p", std::to_string(port), "-o",
                 "IdentityFile=" + keys + "/user,StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes",
                 "root@127.0.0.1:" + m.fill_dir, m.dir});
    m.is_mounted = failed.empty();
    return failed;
}

// One file system of the matrix: how it is made, what it needs, what the tool
// must do there.
struct matrix_case {
    std::string name;
    std::vector<std::string> programs;  // each needed, with its package after a colon
    bool loop_device;
    bool fuse;
    std::string kernel_type;  // needed in /proc/filesystems, when set
    std::function<std::string(mounted&)> mount;  // "" when mounted
    fs_traits traits;         // what the tool must find it can hold
    mode_t mode = 0644;       // of the collection's files
    // Holding: the collection is stamped (with these arguments beside --all), and
    // the classic run stamps it too when classic is set. Otherwise each file of a
    // kind is left alone with the refusal: a lasting reason, reported as "Unable
    // to replace NAME: REASON", or the whole report when it begins with "Unable".
    bool holds = true;
    std::vector<std::string> stamp_args = {};
    bool classic = true;
    std::string refusal = "";
    std::string restore_refusal = "";  // for --restore-times, when it cannot set times either
    std::string refusal_line = "";     // a refusal that is no lasting reason, as runs with arguments say it
};

void PrintTo(const matrix_case& c, std::ostream* out)
{
    *out << c.name;
}

std::string report_for(const std::string& pattern, const std::string& name)
{
    return std::regex_replace(pattern, std::regex("NAME"), name) + "\n";
}

std::vector<matrix_case> cases()
{
    const fs_traits local = {true, false, 1, true, true, false}, fat = {false, true, 2 * second, true, false, true};
    const fs_traits fuse = {false, false, second, true, false, true}, careful = {false, false, second, false, false, false};
    std::vector<matrix_case> all = {
        {"tmpfs", {}, false, false, "tmpfs",
         [](mounted& m) {
             const std::string failed = quietly({"mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", m.dir});
             m.is_mounted = failed.empty();
             return failed;
         },
         local},
        {"xfs", {"mkfs.xfs:xfsprogs"}, true, false, "xfs",
         [](mounted& m) { return mount_image(m, {"mkfs.xfs", "-q", "-f"}, 320LL << 20, "xfs"); }, local},
        {"btrfs", {"mkfs.btrfs:btrfs-progs"}, true, false, "btrfs",
         [](mounted& m) { return mount_image(m, {"mkfs.btrfs", "-q", "-f"}, 128LL << 20, "btrfs"); }, local},
        {"ext4", {"mkfs.ext4:e2fsprogs"}, true, false, "ext4",
         [](mounted& m) { return mount_image(m, {"mkfs.ext4", "-q", "-F"}, 64LL << 20, "ext4"); }, local},
        {"overlayfs", {}, false, false, "overlay",
         [](mounted& m) {
             // The collection in the lower layer, as in a container's image: stamping copies it up.
             for (const char* layer : {"lower", "upper", "work"})
                 std::filesystem::create_directory(m.scratch.at(layer));
             fill(m.scratch.at("lower"), written, 0644);
             m.prefilled = true;
             const std::string failed =
                 quietly({"mount", "-t", "overlay", "overlay", "-o",
                          "lowerdir=" + m.scratch.at("lower") + ",upperdir=" + m.scratch.at("upper") +
                              ",workdir=" + m.scratch.at("work"),
                          m.dir});
             m.is_mounted = failed.empty();
             return failed;
         },
         local},
        {"FAT (fusefat)", {"mkfs.vfat:dosfstools", "fusefat:fusefat"}, false, true, "",
         [](mounted& m) {
             const std::string img = image(m, "fat.img", 64LL << 20);
             std::string failed = quietly({"mkfs.vfat", img});
             if (failed.empty())
                 failed = quietly({"fusefat", "-o", "rw+", img, m.dir});
             m.is_mounted = failed.empty();
             return failed;
         },
         fat, 0700},
        {"exFAT (exfat-fuse)", {"mkfs.exfat:exfatprogs", "mount.exfat-fuse:exfat-fuse", "losetup:mount"}, true, true, "",
         [](mounted& m) {
             const std::string img = image(m, "exfat.img", 64LL << 20);
             std::string failed = quietly({"mkfs.exfat", img});
             if (failed.empty())
                 failed = m.attach(img);
             if (failed.empty())
                 failed = quietly({"mount.exfat-fuse", m.loop, m.dir});
             m.is_mounted = failed.empty();
             return failed;
         },
         fat, 0777},
        {"NTFS (ntfs-3g)", {"mkntfs:ntfs-3g", "ntfs-3g:ntfs-3g", "losetup:mount"}, true, true, "",
         [](mounted& m) {
             const std::string img = image(m, "ntfs.img", 64LL << 20);
             std::string failed = quietly({"mkntfs", "-F", "-q", "-f", img});
             if (failed.empty())
                 failed = m.attach(img);
             if (failed.empty())
                 failed = quietly({"ntfs-3g", m.loop, m.dir});
             m.is_mounted = failed.empty();
             return failed;
         },
         fat, 0777},
        {"squashfs (read-only)", {"mksquashfs:squashfs-tools"}, true, false, "squashfs",
         [](mounted& m) {
             const std::string staging = m.scratch.at("staging");
             std::filesystem::create_directory(staging);
             fill(staging, cloned, 0644);
             const std::string img = m.scratch.at("image.sqfs");
             std::string failed = quietly({"mksquashfs", staging, img, "-quiet", "-noappend"});
             if (failed.empty())
                 failed = quietly({"mount", "-t", "squashfs", "-o", "loop,ro", img, m.dir});
             m.is_mounted = failed.empty();
             m.fill_dir = "";  // what the image holds stays
             return failed;
         },
         careful, 0644, false, {}, false, "Unable to open temporary file $$$/NAME: Read-only file system",
         "lmstamp: cannot set the time of 'NAME': Read-only file system",
         "lmstamp: cannot stamp 'NAME': cannot create '$$$/NAME': Read-only file system"},
        {"bindfs", {"bindfs:bindfs"}, false, true, "",
         [](mounted& m) {
             m.fill_dir = m.scratch.at("source");
             std::filesystem::create_directory(m.fill_dir);
             const std::string failed = quietly({"bindfs", m.fill_dir, m.dir});
             m.is_mounted = failed.empty();
             return failed;
         },
         fuse},
        {"bindfs --chmod-ignore", {"bindfs:bindfs"}, false, true, "",
         [](mounted& m) {
             m.fill_dir = m.scratch.at("source");
             std::filesystem::create_directory(m.fill_dir);
             const std::string failed = quietly({"bindfs", "--chmod-ignore", m.fill_dir, m.dir});
             m.is_mounted = failed.empty();
             return failed;
         },
         fuse, 0640, false, {}, false, "its mode cannot be kept on this file system"},
        {"sshfs", {"sshfs:sshfs", "sshd:openssh-server", "ssh-keygen:openssh-client", "setfacl:acl"}, false, true, "",
         mount_sshfs, fuse, 0640, true, {"--no-attributes"}, false,
         "its extended attributes cannot be seen on this file system (--no-attributes stamps it without them)"},
    };
    return all;
}

class FileSystems : public testing::TestWithParam<matrix_case> {
protected:
    void SetUp() override
    {
        const matrix_case& c = GetParam();
        if (geteuid() != 0)
            GTEST_SKIP() << c.name << ": mounting needs root";
        if (c.loop_device && access("/dev/loop-control", F_OK) != 0)
            GTEST_SKIP() << c.name << ": needs loop devices";
        if (c.fuse && access("/dev/fuse", F_OK) != 0)
            GTEST_SKIP() << c.name << ": needs FUSE (/dev/fuse)";
        if (!c.kernel_type.empty() && !kernel_has(c.kernel_type))
            GTEST_SKIP() << c.name << ": this kernel has no " << c.kernel_type;
        for (const std::string& need : c.programs) {
            const std::string program = need.substr(0, need.find(':'));
            if (!on_path(program))
                GTEST_SKIP() << c.name << ": needs " << program << " (apt-get install " << need.substr(need.find(':') + 1)
                             << ")";
        }
        m_ = std::make_unique<mounted>();
        const std::string failed = c.mount(*m_);
        ASSERT_EQ(failed, "") << "mounting " << c.name;
    }

    run_result lmstamp(std::vector<std::string> args, std::vector<std::string> wrapper = {}) const
    {
        run_options options;
        options.args = std::move(args);
        options.wrapper = std::move(wrapper);
        options.timeout_seconds = 60;
        return run_lmstamp(m_->dir, options);
    }

    std::unique_ptr<mounted> m_;
};

// Stamped as on ext4: the recorded bytes, and the old time to the file system's step.
void expect_stamped_as_on_ext4(const std::string& dir, const std::map<std::string, stamp_state>& before,
                               const matrix_case& c)
{
    for (const auto& [name, now] : state_of(dir)) {
        SCOPED_TRACE(name);
        EXPECT_EQ(now.bytes, slurp(golden + name + ".stamped"));
        EXPECT_EQ(now.mode, before.at(name).mode);
        if (of_a_kind(name))
            EXPECT_TRUE(within(now.mtime, written - 1, c.traits.time_step_ns))
                << "shows " << now.mtime.tv_sec << "." << now.mtime.tv_nsec;
        else
            EXPECT_EQ(now.mtime.tv_sec, before.at(name).mtime.tv_sec) << "of no kind: untouched";
    }
}

TEST_P(FileSystems, TheToolFindsWhatTheFileSystemCanHold)
{
    const int fd = open(m_->dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct stat s;
    ASSERT_EQ(fstat(fd, &s), 0);
    const fs_traits found = fs_traits_of(fd, s.st_dev);
    close(fd);
    EXPECT_EQ(found.sync_reaches_device, GetParam().traits.sync_reaches_device);
    EXPECT_EQ(found.attributes_absent, GetParam().traits.attributes_absent);
    EXPECT_EQ(found.time_step_ns, GetParam().traits.time_step_ns);
    EXPECT_EQ(found.leases, GetParam().traits.leases);
    EXPECT_EQ(found.exchange, GetParam().traits.exchange);
    EXPECT_EQ(found.fuse, GetParam().traits.fuse);
}

TEST_P(FileSystems, StampingEveryFileKeepsItsTimeOrLeavesItAloneWithAReason)
{
    const matrix_case& c = GetParam();
    if (!m_->fill_dir.empty() && !m_->prefilled)
        fill(m_->fill_dir, written, c.mode);
    if (c.name == "sshfs") {  // an ACL on the server, which the mount cannot show
        for (const std::string& name : sample_names())
            ASSERT_EQ(quietly({"setfacl", "-m", "u:nobody:r", m_->fill_dir + "/" + name}), "");
    }
    const auto before = state_of(m_->dir);
    const std::vector<std::string> names = sample_names();
    const long kinds = std::count_if(names.begin(), names.end(), of_a_kind);

    if (!c.refusal.empty()) {
        // Without the way out, nothing is replaced, and each file says why.
        const run_result run = lmstamp({"--all"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        std::string expected;
        for (const std::string& name : listing(m_->dir))
            if (of_a_kind(name))
                expected += report_for(c.refusal.rfind("Unable", 0) == 0 ? c.refusal_line
                                                                         : "lmstamp: cannot stamp 'NAME': " + c.refusal,
                                       name);
        expected += "lmstamp: 0 stamped, 0 up to date, " + std::to_string(kinds) + " failed\n";
        EXPECT_EQ(run.err, expected);
        const auto after = state_of(m_->dir);
        for (const std::string& name : names) {
            EXPECT_EQ(after.at(name).bytes, before.at(name).bytes) << name;
            EXPECT_EQ(after.at(name).mtime.tv_sec, before.at(name).mtime.tv_sec) << name;
            EXPECT_EQ(after.at(name).mode, before.at(name).mode) << name;
        }
        std::error_code ignored;
        EXPECT_FALSE(std::filesystem::exists(m_->dir + "/$$$", ignored)) << "no scratch directory left";
    }
    if (!c.holds)
        return;

    // Stamped, durable by what reaches the device: one syncfs on a local file
    // system, a sync of each copy (before and after its time) elsewhere.
    const std::string log = m_->scratch.at("sync.log");
    std::vector<std::string> args = {"--all"};
    args.insert(args.end(), c.stamp_args.begin(), c.stamp_args.end());
    const run_result run = lmstamp(args, {"strace", "-f", "-qq", "-o", log, "-e", "trace=syncfs,fsync"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "lmstamp: " + std::to_string(kinds) + " stamped, 0 up to date, 0 failed\n");
    expect_stamped_as_on_ext4(m_->dir, before, c);
    const std::string calls = slurp(log);
    const auto count = [&](const std::string& call) {
        const std::regex made("^[0-9]+ +" + call + "\\(", std::regex::multiline);
        return std::distance(std::sregex_iterator(calls.begin(), calls.end(), made), std::sregex_iterator());
    };
    if (c.traits.sync_reaches_device) {
        EXPECT_EQ(count("syncfs"), 1) << calls;
    } else {
        EXPECT_EQ(count("syncfs"), 0) << calls;
        EXPECT_GE(count("fsync"), 2 * kinds + 1) << calls;
    }
    const run_result check = lmstamp({"--check"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.err, "lmstamp: 0 not up to date, " + std::to_string(kinds) + " up to date, 0 failed\n");
}

TEST_P(FileSystems, ClassicRunsStampOneFileEachAsOnExt4)
{
    const matrix_case& c = GetParam();
    if (!m_->prefilled && !m_->fill_dir.empty())
        fill(m_->fill_dir, written, c.mode);
    const auto before = state_of(m_->dir);
    if (!c.classic) {
        // The classic run has no options: each file is left alone. One that can never
        // be replaced here is reported and passed over; any other failure ends the run.
        const bool lasting = c.refusal.rfind("Unable", 0) != 0;
        const run_result run = lmstamp({});
        EXPECT_EQ(run.status, lasting ? 0 : 1);
        std::string expected;
        for (const std::string& name : listing(m_->dir)) {
            if (!of_a_kind(name))
                continue;
            expected += report_for(lasting ? "Unable to replace NAME: " + c.refusal : c.refusal, name);
            if (!lasting)
                break;
        }
        EXPECT_EQ(run.err, expected);
        const auto after = state_of(m_->dir);
        for (const auto& [name, file] : before) {
            EXPECT_EQ(after.at(name).bytes, file.bytes) << name;
            EXPECT_EQ(after.at(name).mtime.tv_sec, file.mtime.tv_sec) << name;
        }
        return;
    }
    int stamped = 0;
    for (int run_number = 1;; ++run_number) {
        ASSERT_LE(run_number, 10) << "the collection must settle";
        const run_result run = lmstamp({});
        ASSERT_EQ(run.status, 0) << run.err;
        ASSERT_EQ(run.err, "");
        if (run.out.find("Saving date tag") == std::string::npos)
            break;
        ++stamped;
    }
    EXPECT_EQ(stamped, 6);
    expect_stamped_as_on_ext4(m_->dir, before, c);
}

TEST_P(FileSystems, RestoringTimesReadsBackWhatWasSet)
{
    const matrix_case& c = GetParam();
    if (!m_->fill_dir.empty())
        fill(m_->fill_dir, cloned, c.mode);
    const auto before = state_of(m_->dir);
    // The days the tags name: noon UTC of each.
    std::map<std::string, time_t> noon;
    const std::regex tag("\\+\\+\\+Date last modified: ([0-9]{2})-([A-Z][a-z]{2})-([0-9]{4})");
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    for (const auto& [name, file] : before) {
        std::smatch m;
        const std::string first = file.bytes.substr(0, file.bytes.find('\n'));
        if (of_a_kind(name) && std::regex_search(first, m, tag))
            noon[name] = utc(std::stoi(m[3]), static_cast<int>(months.find(m[2]) / 3) + 1, std::stoi(m[1]), 12);
    }
    ASSERT_FALSE(noon.empty());
    const run_result run = lmstamp({"--restore-times"});
    std::set<std::string> lines;
    std::istringstream out(run.out);
    for (std::string line; std::getline(out, line);)
        lines.insert(line);
    const auto after = state_of(m_->dir);
    if (!c.restore_refusal.empty()) {
        EXPECT_EQ(run.status, 1);
        for (const auto& [name, time] : noon)
            EXPECT_NE(run.err.find(report_for(c.restore_refusal, name)), std::string::npos) << run.err;
        for (const auto& [name, file] : before)
            EXPECT_EQ(after.at(name).mtime.tv_sec, file.mtime.tv_sec) << name;
        return;
    }
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines.size(), noon.size()) << run.out;
    for (const auto& [name, file] : before) {
        SCOPED_TRACE(name);
        EXPECT_EQ(after.at(name).bytes, file.bytes);
        if (noon.count(name)) {
            EXPECT_TRUE(within(after.at(name).mtime, noon.at(name), c.traits.time_step_ns))
                << "shows " << after.at(name).mtime.tv_sec;
        } else {
            EXPECT_EQ(after.at(name).mtime.tv_sec, file.mtime.tv_sec);
        }
    }
    const run_result again = lmstamp({"--restore-times", "--check"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
}

// A tree large enough for the read-ahead's workers and the listing threads:
// directories of 24 files of several kinds (every fourth with a subdirectory), up to
// date, without a tag, with an old tag, with a tag ended by a bare line feed,
// empty, or of no kind, and one flat directory. Names are 8.3 and upper-case, so
// that every file system of the matrix holds them as they are.
struct tree_file {
    std::string path, bytes;
};

std::vector<tree_file> big_tree(int directories, int flat_files)
{
    static const struct {
        const char *extension, *opener, *closer;
    } kinds[] = {{".TXT", "", ""},      {".C", "/* ", " */"}, {".H", "/* ", " */"},
                 {".BAT", "@REM ", ""}, {".MAK", "# ", ""},   {".DAT", "", ""}};
    enum shape { up_to_date, old_tag, no_tag, empty, bare_line_feed };
    const auto bytes_of = [](int kind, int shape) -> std::string {
        const std::string tag = std::string(kinds[kind].opener) + "+++Date last modified: ";
        const std::string body = "\r\nline one\r\nline two\r\n";
        switch (shape) {
        case old_tag: return tag + "01-Jan-1990" + kinds[kind].closer + "\r\n" + body;
        case no_tag: return "no tag yet" + body;
        case empty: return "";
        case bare_line_feed: return tag + "05-Mar-1998" + kinds[kind].closer + "\n" + body;
        default: return tag + "05-Mar-1998" + kinds[kind].closer + "\r\n" + body;
        }
    };
    std::vector<tree_file> files;
    char path[64];
    for (int d = 0; d < directories; ++d) {
        for (int i = 0; i < 24; ++i) {
            std::snprintf(path, sizeof path, "D%02d/F%03d%s", d, i, kinds[(d + i) % 6].extension);
            files.push_back({path, bytes_of((d + i) % 6, (d * 24 + i) % 9)});
        }
        if (d % 4 == 0)
            for (int i = 0; i < 8; ++i) {
                std::snprintf(path, sizeof path, "D%02d/SUB/G%03d%s", d, i, kinds[i % 6].extension);
                files.push_back({path, bytes_of(i % 6, (d + i) % 5)});
            }
    }
    for (int i = 0; i < flat_files; ++i) {
        std::snprintf(path, sizeof path, "FLAT/F%04d%s", i, kinds[i % 5].extension);
        files.push_back({path, bytes_of(i % 5, i % 97 == 13 ? no_tag : i % 89 == 7 ? old_tag : up_to_date)});
    }
    return files;
}

void make_tree(const std::string& root, const std::vector<tree_file>& files, mode_t mode)
{
    for (const tree_file& f : files) {
        const std::string path = root + "/" + f.path;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        put_file(path, f.bytes, written, mode);
    }
}

// Each entry under root by its path below it: kind and mode, and a file's time and
// bytes, so that what a run left behind (a scratch directory too) shows.
std::map<std::string, std::string> tree_of(const std::string& root)
{
    std::map<std::string, std::string> state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat s {};
        const std::string path = entry.path();
        EXPECT_EQ(lstat(path.c_str(), &s), 0) << path;
        std::string shown = std::to_string(s.st_mode);
        if (S_ISREG(s.st_mode))  // a directory's time is that of the last change in it
            shown += " " + std::to_string(s.st_mtim.tv_sec) + "." + std::to_string(s.st_mtim.tv_nsec) + " " + slurp(path);
        state[path.substr(root.size())] = shown;
    }
    return state;
}

// The entries that differ between two trees, one a line ("" when none do).
std::string differences(const std::map<std::string, std::string>& many, const std::map<std::string, std::string>& one)
{
    std::string said;
    for (const auto& [path, shown] : many)
        if (!one.count(path) || one.at(path) != shown)
            said += path + " after the run on many cores: " + shown.substr(0, 80) + "\n";
    for (const auto& [path, shown] : one)
        if (!many.count(path))
            said += path + " only after the run on one core\n";
    return said.substr(0, 4000);
}

// What the threads other than the main one did in a run, as strace logged it.
struct thread_work {
    int files_opened = 0;      // by workers
    int directories_read = 0;  // getdents64, by listing threads
    int reads_begun = 0;       // readahead(2): first bytes not cached, read in a second pass
};

thread_work work_in(const std::string& log_path)
{
    thread_work work;
    std::ifstream log(log_path);
    std::string main_thread;  // the first line's
    for (std::string line; std::getline(log, line);) {
        const std::string thread = line.substr(0, line.find(' '));
        if (main_thread.empty())
            main_thread = thread;
        if (thread == main_thread)
            continue;
        work.files_opened += line.find("openat(") != std::string::npos && line.find("O_DIRECTORY") == std::string::npos;
        work.directories_read += line.find("getdents64(") != std::string::npos;
        work.reads_begun += line.find("readahead(") != std::string::npos;
    }
    return work;
}

void drop_page_cache()
{
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3\n";
}

// The big tree twice, side by side: each mode is run pinned to one core (no thread
// but the main one) in one copy and on all cores in the other, there with the page
// cache dropped just before (the first bytes then come in a second pass where the
// file system tells what it holds cached), and a mode that changes nothing also
// with the tree just read. Output, status and the files after must agree.
TEST_P(FileSystems, ManyCoresGiveWhatOneCoreGivesOnALargeTree)
{
    const matrix_case& c = GetParam();
    if (std::thread::hardware_concurrency() < 4)
        GTEST_SKIP() << "fewer than four cores: no directory is listed ahead";
    // Each call through FUSE is slow, and fusefat takes time that grows with the square
    // of a directory's entries to make them: there a tree of half the size.
    const std::vector<tree_file> files =
        c.fuse ? big_tree(16, c.name.rfind("FAT", 0) == 0 ? 100 : 300) : big_tree(32, 600);
    std::string base = m_->dir;
    std::unique_ptr<mounted> image_of_trees;  // of a read-only file system: made apart, mounted beside
    if (m_->fill_dir.empty()) {
        image_of_trees = std::make_unique<mounted>();
        const std::string staging = image_of_trees->scratch.at("staging");
        make_tree(staging + "/many", files, c.mode);
        make_tree(staging + "/one", files, c.mode);
        const std::string img = image_of_trees->scratch.at("trees.sqfs");
        ASSERT_EQ(quietly({"mksquashfs", staging, img, "-quiet", "-noappend"}), "");
        ASSERT_EQ(quietly({"mount", "-t", "squashfs", "-o", "loop,ro", img, image_of_trees->dir}), "");
        image_of_trees->is_mounted = true;
        base = image_of_trees->dir;
    } else {
        make_tree(m_->fill_dir + "/many", files, c.mode);
        make_tree(m_->fill_dir + "/one", files, c.mode);
    }
    const std::string many = base + "/many", one = base + "/one";
    const std::string log = m_->scratch.at("threads.log");
    const auto run_in = [&](const std::string& dir, const std::vector<std::string>& args,
                            std::vector<std::string> wrapper) {
        run_options options;
        options.args = args;
        options.wrapper = std::move(wrapper);
        options.timeout_seconds = 60;  // the watchdog: a run that hangs is ended and fails
        return run_lmstamp(dir, options);
    };
    const auto expect_same = [&](const run_result& parallel, const run_result& sequential) {
        EXPECT_EQ(parallel.signal, 0) << "the run on many cores was ended by a signal (the watchdog?)";
        EXPECT_EQ(parallel.status, sequential.status);
        EXPECT_EQ(parallel.err, sequential.err);
        EXPECT_EQ(parallel.out.size(), sequential.out.size());
        EXPECT_TRUE(parallel.out == sequential.out) << "standard output differs";
        EXPECT_EQ(differences(tree_of(many), tree_of(one)), "");
        EXPECT_GT(sequential.out.size() + sequential.err.size(), 0u);
    };
    std::vector<std::string> stamp = {"--all", "-r", "."};
    stamp.insert(stamp.begin() + 1, c.stamp_args.begin(), c.stamp_args.end());
    const std::vector<std::string> modes[] = {
        {"--check", "-r", "."}, {"--diff", "-r", "."}, {"--restore-times", "-r", "."}, stamp};
    for (const std::vector<std::string>& args : modes) {
        SCOPED_TRACE(args[0]);
        const run_result sequential = run_in(one, args, {"taskset", "-c", "0"});
        if (args[0] == "--check") {
            // Traced: the workers and the listing threads did the work.
            SCOPED_TRACE("the tree just read, traced");
            expect_same(run_in(many, args, {"strace", "-f", "-qq", "-o", log, "-e", "trace=openat,getdents64,readahead"}),
                        sequential);
            const thread_work work = work_in(log);
            EXPECT_GT(work.files_opened, 0) << "workers open files";
            EXPECT_GT(work.directories_read, 0) << "directories are listed ahead";
        }
        SCOPED_TRACE("the page cache dropped");
        drop_page_cache();
        expect_same(run_in(many, args, {}), sequential);
    }
    // Where the file system tells what is cached, the first bytes of files dropped
    // from the cache were asked for and read in the second pass.
    if (c.name == "xfs" || c.name == "ext4") {
        drop_page_cache();
        const run_result traced =
            run_in(many, {"--check", "-r", "."}, {"strace", "-f", "-qq", "-o", log, "-e", "trace=readahead"});
        EXPECT_EQ(traced.signal, 0);
        EXPECT_GT(work_in(log).reads_begun, 0) << "a second pass";
    }
}

// A collection of every kind, four files of each (one MAKEFILE), of several
// shapes and sizes, some spanning many clusters: what --all makes of it must be,
// byte for byte, what it makes on the local disk, with the times kept. On FUSE
// each copy lands before the next is written, and is read back past the page
// cache (O_DIRECT) before the next begins: a driver that damages files when many
// copies wait in one directory never gets them so.
std::vector<tree_file> every_kind()
{
    static const char* const extensions[] = {"(C)", "ASM", "AWK", "BAT", "C",   "CMD", "CPP", "DOC", "FAQ", "H",
                                             "HPP", "INI", "LST", "MAK", "MAN", "ME",  "NDX", "NEW", "NFO", "NTS",
                                             "OUT", "RAT", "TXT", "TYP", "HOW"};
    std::vector<std::string> names = {"MAKEFILE"};
    char name[32];
    for (const char* extension : extensions)
        for (int i = 0; i < 4; ++i) {
            std::snprintf(name, sizeof name, "K%02zu%d.%s", names.size(), i, extension);
            names.push_back(name);
        }
    for (const char* base : {"MAKEFILE", "LICENSE", "MACROS"})
        for (int i = 0; i < 4; ++i) {
            std::snprintf(name, sizeof name, "%s.%d", base, i);
            names.push_back(name);
        }
    std::vector<tree_file> files;
    const size_t sizes[] = {0, 90, 2047, 2049, 9000, 70000};
    for (size_t n = 0; n < names.size(); ++n) {
        std::string bytes = n % 5 == 1 ? "+++Date last modified: 01-Jan-1990\r\n\r\n" : "";
        for (int line = 0; bytes.size() < sizes[n % 6]; ++line)
            bytes += "line " + std::to_string(line) + " of " + names[n] + (n % 4 == 2 ? "\n" : "\r\n");
        if (n % 7 == 3)
            bytes += std::string(n % 200 + 1, '\x1A');
        files.push_back({names[n], bytes});
    }
    return files;
}

// The names a strace log of openat and the renames shows created in $$$, landed
// and read back past the cache, in the order they came: "create NAME", "land NAME",
// "read NAME".
std::vector<std::string> landing_steps(const std::string& log)
{
    std::vector<std::string> steps;
    std::istringstream lines(log);
    const std::regex create("openat\\([0-9]+, \"([^\"]+)\", O_WRONLY\\|O_CREAT\\|O_EXCL");
    const std::regex land("renameat2?\\([0-9]+, \"([^\"]+)\", [0-9]+, \"\\1\"");
    const std::regex read_back("openat\\([0-9]+, \"([^\"]+)\", [A-Z_|]*O_DIRECT[|)]");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, create))
            steps.push_back("create " + m[1].str());
        else if (std::regex_search(line, m, land))
            steps.push_back("land " + m[1].str());
        else if (std::regex_search(line, m, read_back))
            steps.push_back("read " + m[1].str());
    }
    return steps;
}

TEST_P(FileSystems, EveryKindIsStampedByteForByteAsOnTheLocalDisk)
{
    const matrix_case& c = GetParam();
    if (!c.holds || m_->fill_dir.empty())
        GTEST_SKIP() << c.name << ": the files are left alone or cannot be written here";
    const std::vector<tree_file> files = every_kind();
    ASSERT_GE(files.size(), 100u);
    test_dir reference;
    std::filesystem::create_directory(reference.at("EVERY"));
    std::filesystem::create_directory(m_->fill_dir + "/EVERY");
    for (const tree_file& f : files) {
        put_file(reference.at("EVERY/" + f.path), f.bytes, written, c.mode);
        put_file(m_->fill_dir + "/EVERY/" + f.path, f.bytes, written, c.mode);
    }
    run_options here;
    here.args = {"--all", "EVERY"};
    const run_result expected = run_lmstamp(reference.path(), here);
    ASSERT_EQ(expected.status, 0) << expected.err;

    const std::string log = m_->scratch.at("landing.log");
    std::vector<std::string> args = {"--all", "EVERY"};
    args.insert(args.end(), c.stamp_args.begin(), c.stamp_args.end());
    const run_result run = lmstamp(args, {"strace", "-f", "-qq", "-o", log, "-e", "trace=openat,renameat,renameat2"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, expected.err);
    for (const tree_file& f : files) {
        SCOPED_TRACE(f.path);
        struct stat now {};
        ASSERT_EQ(lstat((m_->dir + "/EVERY/" + f.path).c_str(), &now), 0);
        EXPECT_TRUE(slurp(m_->dir + "/EVERY/" + f.path) == reference.read("EVERY/" + f.path)) << "not as on the local disk";
        EXPECT_TRUE(within(now.st_mtim, reference.mtime("EVERY/" + f.path).tv_sec, c.traits.time_step_ns));
    }
    if (!c.fuse)
        return;
    // One copy at a time: each created, landed and read back before the next is made.
    const std::vector<std::string> steps = landing_steps(slurp(log));
    ASSERT_FALSE(steps.empty());
    for (size_t i = 0; i < steps.size(); i += 3) {
        ASSERT_EQ(steps[i].rfind("create ", 0), 0u) << "step " << i << ": " << steps[i];
        const std::string name = steps[i].substr(7);
        ASSERT_LT(i + 2, steps.size());
        EXPECT_EQ(steps[i + 1], "land " + name) << "the copy lands before the next is written";
        EXPECT_EQ(steps[i + 2], "read " + name) << "and is read back";
    }
}

// On a local file system that grants leases and exchanges names: an append made
// in the moment before a copy lands (its rename held up), or an editor's save over
// the name then, keeps the other program's version, every time.
TEST_P(FileSystems, AWriteOrASaveInTheLastMomentBeforeTheLandingIsKeptEveryTime)
{
    const matrix_case& c = GetParam();
    if (!c.traits.exchange || m_->fill_dir != m_->dir)
        GTEST_SKIP() << c.name << ": no exchange of names here; the window before the rename stays (see the manual)";
    if (!leases_granted(m_->dir))
        GTEST_SKIP() << c.name << ": no read leases here";
    const std::string text = "line one\r\nline two\r\n";
    const struct {
        const char* what;
        std::vector<std::string> args;
        last_moment act;
        std::string added, after;
    } rows[] = {
        {"an append, --all", {"--all"}, last_moment::append, "EDIT\r\n", text + "EDIT\r\n"},
        {"an append, the classic run", {}, last_moment::append, "EDIT\r\n", text + "EDIT\r\n"},
        {"an editor's save", {"--all"}, last_moment::save_over, "saved\r\n", "saved\r\n"},
    };
    for (const auto& r : rows)
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(r.what) + ", round " + std::to_string(round));
            std::error_code ignored;
            std::filesystem::remove_all(m_->dir + "/$$$", ignored);
            put_file(m_->dir + "/A.TXT", text, written, 0644);
            const run_result run = act_before_landing(m_->dir, r.args, "A.TXT", r.act, r.added);
            EXPECT_EQ(run.status, 1) << run.err;
            EXPECT_NE(run.err.find("A.TXT"), std::string::npos) << run.err;
            EXPECT_NE(run.err.find("it changed while being stamped"), std::string::npos) << run.err;
            EXPECT_EQ(slurp(m_->dir + "/A.TXT"), r.after);
            EXPECT_EQ(listing(m_->dir + "/$$$"), std::vector<std::string>{}) << "nothing left in the scratch directory";
        }
}

INSTANTIATE_TEST_SUITE_P(Matrix, FileSystems, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<matrix_case>& info) {
                             std::string name;
                             for (const char ch : info.param.name.substr(0, info.param.name.find(' ')) +
                                                      (info.param.name.find("chmod") != std::string::npos ? "ChmodIgnore"
                                                                                                         : ""))
                                 if (std::isalnum(static_cast<unsigned char>(ch)))
                                     name += ch;
                             return name;
                         });

// ext4 made with 128-byte inodes holds times from 1901-12-13 to 2038-01-19 only:
// a tag's day outside is reported, and the file keeps the time it had.
TEST(SmallInodes, ATimeTheFileSystemCannotHoldIsReportedAndTheFileKeepsItsOwn)
{
    if (geteuid() != 0 || access("/dev/loop-control", F_OK) != 0 || !on_path("mkfs.ext4"))
        GTEST_SKIP() << "needs root, loop devices and mkfs.ext4";
    mounted m;
    ASSERT_EQ(mount_image(m, {"mkfs.ext4", "-q", "-F", "-I", "128"}, 16LL << 20, "ext4"), "");
    struct row {
        std::string name, tag, shown;
    } rows[] = {
        {"LATE.TXT", "+++Date last modified: 05-Mar-2039", "19-Jan-2038 03:14:07"},
        {"EARLY.TXT", "+++Date last modified: 01-Jan-0000", "13-Dec-1901 20:45:52"},
    };
    for (const row& r : rows)
        put_file(m.dir + "/" + r.name, r.tag + "\r\n\r\ntext\r\n", cloned, 0644);
    const run_result run = run_lmstamp(m.dir, [] {
        run_options o;
        o.args = {"--restore-times"};
        return o;
    }());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_NE(run.err.find("lmstamp: cannot set the time of '" + r.name +
                               "': this file system did not keep it (it shows " + r.shown + ")\n"),
                  std::string::npos)
            << run.err;
        struct stat s;
        ASSERT_EQ(stat((m.dir + "/" + r.name).c_str(), &s), 0);
        EXPECT_EQ(s.st_mtim.tv_sec, cloned);
    }
}

}  // namespace
