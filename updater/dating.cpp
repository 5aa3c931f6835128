#include "updater/dating.h"

#include "fsport/git_dates.h"
#include "fsport/walk.h"

#include <cstdlib>
#include <cstring>

namespace {

enum { batch_room = 16384 };  // files dated together, by one walk of the history

struct waiting_date {
    int directory;  // held until the file is dealt with
    entry_type type;
    bool operand;
    char name[name_size];
    const file_kind* kind;
    const run_context* context;
    char* path;        // from the top of the work tree
    file_probe probe;  // as the check had it, its descriptor closed
    bool probe_kept;   // probe holds what the check read: the taking thread's probe, or a worker's bytes
};

struct dating_state {
    const options* o = nullptr;
    dated_callback act = nullptr;
    waiting_date batch[batch_room];
    int count = 0;
    readahead_entry staged;  // the file being acted on, probed afresh
    alignas(8) unsigned char staged_verdict[readahead_verdict_room];
} ds;

// What git said of one batch, by the files' order in it.
git_date dates[batch_room];

// The dates of the files of one repository in the batch, from one walk of its history.
void date_repository(const git_repo* repo)
{
    static const char* paths[batch_room];
    static int index[batch_room];
    int n = 0;
    for (int i = 0; i < ds.count; ++i)
        if (ds.batch[i].context->repo == repo) {
            paths[n] = ds.batch[i].path;
            index[n++] = i;
        }
    static git_date found[batch_room];
    git_error error;
    const bool asked = git_last_changes(*repo, paths, n, found, &error) == 0;
    for (int k = 0; k < n; ++k)
        dates[index[k]] = asked ? found[k] : git_date{git_dating::not_found, 0};
}

// Puts the file of a waiting date in the staged entry, checked with its date.
void stage(const waiting_date& w, const git_date& date)
{
    readahead_entry* e = &ds.staged;
    e->event = walk_event::entry;
    e->type = w.type;
    e->operand = w.operand;
    e->directory = w.directory;
    e->error = 0;
    std::memcpy(e->name, w.name, sizeof e->name);
    e->ahead = false;
    e->judged_here = false;
    e->verdict = ds.staged_verdict;
    verdict& v = verdict_of(e);
    v.kind = w.kind;
    v.excluded = false;
    v.git = git_state::clean;
    v.refused = false;
    v.first_length = -1;
    v.dating = date.how == git_dating::dated ? dating_result::dated
               : date.how == git_dating::beyond_boundary ? dating_result::beyond_boundary
                                                          : dating_result::not_found;
    // A file to be written or shown is opened afresh; a check goes by what it read
    // where that is kept.
    const bool open_again = ds.o->mode != run_mode::check || ds.o->diff || !w.probe_kept;
    if (open_again)
        probe_file(&e->probe, walk_directory_fd(w.directory), e->name, w.type);
    else
        e->probe = w.probe;
    check_rules rules = check_rules_of(*ds.o, *w.context);
    rules.date_given = v.dating == dating_result::dated;
    rules.date_seconds = date.time;
    check_file(e->probe, *w.kind, &v.check, rules);
}

}  // namespace

void dating_begin(const options& o, dated_callback act)
{
    ds.o = &o;
    ds.act = act;
    ds.count = 0;
}

bool date_later(readahead_entry* e)
{
    const verdict& v = verdict_of(e);
    const run_context& c = context_of(e->directory);
    git_expect_dates(*c.repo);  // git may tell the history while the walk goes on
    waiting_date& w = ds.batch[ds.count];
    char path[2 * path_size];
    if (git_path_of_entry(c, e->directory, e->name, path, sizeof path) >= sizeof path)
        path[0] = '\0';  // never: git is not asked of such a file, which counts as changed
    w.path = strdup(path);
    if (w.path == nullptr)
        std::abort();
    w.directory = e->directory;
    walk_hold(w.directory);
    w.type = e->type;
    w.operand = e->operand;
    std::memcpy(w.name, e->name, sizeof w.name);
    w.kind = v.kind;
    w.context = &c;
    // What a worker read is not kept with the entry, but for the first bytes its
    // verdict keeps.
    w.probe_kept = e->judged_here || v.first_length >= 0;
    if (e->judged_here) {
        w.probe = e->probe;
        w.probe.fd = -1;
    } else if (v.first_length >= 0) {
        w.probe = file_probe{-1, true, 0, v.check.status, v.first_length, {}};
        std::memcpy(w.probe.bytes, v.first_bytes, static_cast<std::size_t>(v.first_length));
    }
    ++ds.count;
    // A run that stamps one file must know now whether this is the one.
    const bool one_stamp = ds.o->mode == run_mode::stamp && !ds.o->all;
    return ds.count == batch_room || one_stamp ? dating_flush() : true;
}

bool dating_flush()
{
    for (int i = 0; i < ds.count; ++i) {
        const git_repo* repo = ds.batch[i].context->repo;
        bool seen = false;
        for (int j = 0; j < i && !seen; ++j)
            seen = ds.batch[j].context->repo == repo;
        if (!seen)
            date_repository(repo);
    }
    bool go_on = true;
    for (int i = 0; i < ds.count && go_on; ++i) {
        stage(ds.batch[i], dates[i]);
        go_on = ds.act(&ds.staged);
        probe_close(&ds.staged.probe);
    }
    dating_end();
    return go_on;
}

void dating_end()
{
    for (int i = 0; i < ds.count; ++i) {
        walk_release(ds.batch[i].directory);
        std::free(ds.batch[i].path);
    }
    ds.count = 0;
}
