/*
 * Streams a made-up history into git fast-import through a pipe, and composes the shell command
 * that serves as its yardstick in the timings. One importer holds the pipe and the counters behind
 * marks, dates and random picks, so the order of calls shapes the history. For each commit the
 * blobs go out first, then the commit that names them by mark. The baseline needs the finished
 * repository, as it lists its commits.
 */
#include "history_repo.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <utility>
#include <vector>

namespace {

// The stream git fast-import reads, written as the history is made up.
struct importer {
    std::FILE* in;
    int files;
    int mark = 0;
    long long when = 900000000;
    unsigned random = 7;

    // The fixed seed makes the same history on each run. The lowest bits of such a generator
    // repeat quickly, the last one merely alternating, so the shift drops them before the
    // remainder; below must be above zero.
    int next(int below)
    {
        random = random * 1103515245u + 12345u;
        return static_cast<int>((random >> 8) % static_cast<unsigned>(below));
    }

    static std::string path(int i)
    {
        char name[32];
        std::snprintf(name, sizeof name, "D%03d/F%05d.C", i % 200, i);
        return name;
    }

    // A commit of the changed files (path and blob mark) on the parents given.
    int commit(const char* ref, const std::vector<std::pair<std::string, int>>& changes, const std::vector<int>& parents)
    {
        when += 3600;
        std::fprintf(in, "commit %s\nmark :%d\nauthor A <a@b> %lld +0000\ncommitter A <a@b> %lld +0000\ndata 1\nc\n",
                     ref, ++mark, when, when);
        if (!parents.empty())
            std::fprintf(in, "from :%d\n", parents[0]);
        for (std::size_t p = 1; p < parents.size(); ++p)
            std::fprintf(in, "merge :%d\n", parents[p]);
        // A path drawn twice is listed twice, and the later line wins.
        for (const auto& [name, blob] : changes)
            std::fprintf(in, "M 100644 :%d %s\n", blob, name.c_str());
        std::fprintf(in, "\n");
        return mark;
    }

    // New texts for `count` files, the first `count` of them when all is given.
    std::vector<std::pair<std::string, int>> changes(int count, bool all = false)
    {
        std::vector<std::pair<std::string, int>> changed;
        for (int k = 0; k < count; ++k) {
            // The mark so far makes each text unique, so a file picked again really changes: mark
            // 7 and k 2 give "int f7_2;", stored as blob 8.
            const std::string text = "int f" + std::to_string(mark) + "_" + std::to_string(k) + ";\r\n";
            std::fprintf(in, "blob\nmark :%d\ndata %zu\n%s\n", ++mark, text.size(), text.c_str());
            changed.emplace_back(path(all ? k : next(files)), mark);
        }
        return changed;
    }
};

}  // namespace

bool write_history(const std::string& root, int files, int commits, int merges)
{
    std::filesystem::create_directories(root);
    if (std::system(("git init -q -b main '" + root + "' 2>/dev/null").c_str()) != 0)
        return false;
    importer git{popen(("cd '" + root + "' && git fast-import --quiet").c_str(), "w"), files};
    if (git.in == nullptr)
        return false;
    int head = git.commit("refs/heads/main", git.changes(files, true), {});
    for (int n = 1; n < commits;) {
        // A merge round takes six commits, so with 10 in all it may start at n = 4 but not at 5.
        if (merges > 0 && n + 6 <= commits && git.next(2) == 0) {
            // A side branch of four commits, the main line moving meanwhile, then the merge.
            int side = head;
            std::vector<std::pair<std::string, int>> carried;
            for (int k = 0; k < 4; ++k, ++n) {
                const auto changed = git.changes(5);
                carried.insert(carried.end(), changed.begin(), changed.end());
                side = git.commit("refs/heads/side", changed, {side});
            }
            head = git.commit("refs/heads/main", git.changes(5), {head});
            // fast-import builds a merge's tree from the first parent alone, so the side's changes
            // must be listed again or the merge would lose them.
            head = git.commit("refs/heads/main", carried, {head, side});
            n += 2;
            --merges;
        } else {
            head = git.commit("refs/heads/main", git.changes(10), {head});
            ++n;
        }
    }
    // pclose waits for the import to end; only then does main exist for the reset, which writes
    // the working files.
    return pclose(git.in) == 0 && std::system(("cd '" + root + "' && git reset -q --hard main").c_str()) == 0;
}

std::string history_baseline(const std::string& lmstamp, const std::string& root, const std::string& work)
{
    const std::string pairs = work + "/pairs";
    // One line per parent, so that diff-tree compares a merge with each: M of P and Q gives "M P"
    // and "M Q", a root just itself. The redirection follows the cd, so work must be an absolute
    // path.
    if (std::system(("cd '" + root + "' && git rev-list --topo-order --parents HEAD | awk '{ if (NF == 1) print $1; "
                     "for (i = 2; i <= NF; ++i) print $1, $i }' > '" + pairs + "'").c_str()) != 0)
        return "";
    // The semicolon lets the check end with status 1 when it finds work, while a failing git call
    // still fails the command.
    return lmstamp + " --check -r >/dev/null; git --no-optional-locks status --porcelain=v2 -z >/dev/null && "
                     "git rev-list --topo-order --format='%x00%H %at %P' HEAD -- >/dev/null && "
                     "git diff-tree --stdin --always -r -z --name-status --no-renames --root < '" + pairs +
           "' >/dev/null";
}
