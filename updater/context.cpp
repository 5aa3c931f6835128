#include "updater/context.h"

#include "fsport/walk.h"
#include "updater/excludes.h"
#include "updater/notices.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum { most_sets = 1024, most_repos = 1024 };  // pointers; each is allocated as it is met

struct context_room {
    run_context context;
    bool reachable;  // its operand could be looked at: the rules are its directory's
    char directory[path_size];  // the operand's directory, as named
    char below[path_size];      // the configuration file's place of it (see config_rules::below)
    git_place place;
};

struct contexts_state {
    kind_set* sets[most_sets];
    int set_count = 0;
    git_repo* repos[most_repos];
    int repo_count = 0;
    context_room* rooms = nullptr;  // one a distinct operand directory
    int room_count = 0;
    int* of_operand = nullptr;      // the room of each operand
    int operand_count = 0;
    kind_set plain;                 // no configuration file
} cs;

// The directory an operand's files are in: itself for a directory, else the one
// its last name stands in.
void directory_of(const char* operand, bool is_directory, char* out)
{
    const char* slash = std::strrchr(operand, '/');
    if (is_directory || slash == nullptr)
        std::snprintf(out, path_size, "%s", is_directory ? operand : ".");
    else
        std::snprintf(out, path_size, "%.*s", static_cast<int>(slash == operand ? 1 : slash - operand), operand);
}

// The kinds of a configuration file's rules, and every mark they may meet.
void fill_set(kind_set* set, const config_rules* rules, bool ignore_case)
{
    set->config = rules;
    set->kind_count = 0;
    set->mark_count = 0;
    set->ignore_case = ignore_case || (rules != nullptr && rules->ignore_case);
    auto add_marks = [set](const comment_marks& m) {
        for (int i = 0; i < set->mark_count; ++i)
            if (std::strcmp(set->marks[i].opener, m.opener) == 0 && std::strcmp(set->marks[i].closer, m.closer) == 0)
                return;
        set->marks[set->mark_count++] = m;
    };
    for (int i = 0; i < kind_mark_count; ++i)
        add_marks(kind_marks[i]);
    if (rules == nullptr)
        return;
    for (int i = 0; i < rules->kind_count; ++i) {
        file_kind& k = set->kinds[set->kind_count++];
        std::snprintf(k.pattern, sizeof k.pattern, "%s", rules->kinds[i].pattern);
        std::snprintf(k.format, sizeof k.format, "%s", rules->kinds[i].format);
        add_marks(marks_of(k.format));
    }
}

// The kind set of the configuration that governs a directory; false after a
// reported failure.
bool set_for(const options& o, context_room* room)
{
    room->context.kinds = &cs.plain;
    room->below[0] = '\0';
    if (o.no_config)
        return true;
    static config_rules rules;
    switch (config_load(room->directory, o.config_file, &rules)) {
    case config_load_result::failed:
    case config_load_result::refused:
        return false;  // a file that decides nothing is no reason to go on as if there were none
    case config_load_result::none:
        return true;
    case config_load_result::loaded:
        break;
    }
    std::snprintf(room->below, sizeof room->below, "%s", rules.below);
    for (int i = 0; i < cs.set_count; ++i)
        if (std::strcmp(cs.sets[i]->config->path, rules.path) == 0) {
            room->context.kinds = cs.sets[i];
            return true;
        }
    if (cs.set_count == most_sets) {
        static_assert(most_sets == 1024, "the words say the count");
        report_run_failure("more than 1024 configuration files in one run");
        return false;
    }
    auto* kept = static_cast<config_rules*>(std::malloc(sizeof rules));
    auto* set = static_cast<kind_set*>(std::malloc(sizeof(kind_set)));
    if (kept == nullptr || set == nullptr)
        std::abort();
    std::memcpy(kept, &rules, sizeof rules);
    fill_set(set, kept, o.ignore_case);
    cs.sets[cs.set_count++] = set;
    room->context.kinds = set;
    return true;
}

// The known repository that holds a directory, found without running git. Where
// the environment names the repository, git finds that one for every directory;
// otherwise the directory's own place comes first (a submodule or a nested
// repository within a known work tree is another), and a known work tree is
// taken only when it is the very top that git's own search would stop at.
bool known_repo_for(context_room* room)
{
    unsigned long long device = 0, inode = 0;
    const bool named = git_repository_named();
    if (!named && !git_nearest_top(room->directory, &device, &inode))
        return false;
    for (int i = 0; i < cs.repo_count; ++i) {
        const git_place& known = cs.repos[i]->place;
        if ((named || (known.device == device && known.inode == inode)) &&
            git_place_within(known, room->directory, &room->place)) {
            room->context.repo = cs.repos[i];
            room->context.git_prefix = room->place.prefix;
            return true;
        }
    }
    return false;
}

// The repository of a directory, one known already or asked of git; false after a
// reported failure.
bool repo_for(context_room* room)
{
    if (known_repo_for(room))
        return true;
    git_error error;
    if (git_find_place(room->directory, &room->place, &error) != 0) {
        report_git_failure(room->directory, error.message);
        return false;
    }
    room->context.git_prefix = room->place.prefix;
    for (int i = 0; i < cs.repo_count; ++i)
        if (git_same_work_tree(cs.repos[i]->place, room->place)) {
            room->context.repo = cs.repos[i];
            return true;
        }
    if (cs.repo_count == most_repos) {
        static_assert(most_repos == 1024, "the words say the count");
        report_run_failure("more than 1024 git repositories in one run");
        return false;
    }
    git_repo* repo = new git_repo;
    if (git_load(repo, room->place, &error) != 0) {
        report_git_failure(room->directory, error.message);
        delete repo;
        return false;
    }
    cs.repos[cs.repo_count++] = repo;
    room->context.repo = repo;
    return true;
}

}  // namespace

bool contexts_begin(const options& o)
{
    contexts_end();
    config_loads_begin();
    fill_set(&cs.plain, nullptr, o.ignore_case);
    cs.operand_count = o.operand_count > 0 ? o.operand_count : 1;
    cs.of_operand = static_cast<int*>(std::malloc(sizeof(int) * static_cast<std::size_t>(cs.operand_count)));
    cs.rooms = static_cast<context_room*>(std::malloc(sizeof(context_room) * static_cast<std::size_t>(cs.operand_count)));
    if (cs.of_operand == nullptr || cs.rooms == nullptr)
        std::abort();
    for (int i = 0; i < cs.operand_count; ++i) {
        char directory[path_size];
        if (o.operand_count == 0)
            std::snprintf(directory, sizeof directory, ".");
        else
            directory_of(o.operands[i], path_is_directory(o.operands[i]), directory);
        // An operand that cannot be reached has no rules to look for: the walk
        // reports it, and the other operands are dealt with.
        const bool reachable = o.operand_count == 0 || path_reachable(o.operands[i]);
        // File operands of one directory, as a hook hands them over, share its room.
        if (reachable && cs.room_count > 0 && cs.rooms[cs.room_count - 1].reachable &&
            std::strcmp(cs.rooms[cs.room_count - 1].directory, directory) == 0) {
            cs.of_operand[i] = cs.room_count - 1;
            continue;
        }
        context_room* room = &cs.rooms[cs.room_count];
        std::snprintf(room->directory, sizeof room->directory, "%s", directory);
        room->context = {&cs.plain, nullptr, ""};
        room->reachable = reachable;
        if (reachable && o.mode != run_mode::classic && !set_for(o, room))
            return false;
        if (reachable && o.git && !repo_for(room))
            return false;
        cs.of_operand[i] = cs.room_count++;
    }
    return true;
}

void contexts_end()
{
    for (int i = 0; i < cs.set_count; ++i) {
        std::free(const_cast<config_rules*>(cs.sets[i]->config));
        std::free(cs.sets[i]);
    }
    for (int i = 0; i < cs.repo_count; ++i)
        delete cs.repos[i];
    std::free(cs.rooms);
    std::free(cs.of_operand);
    cs.set_count = cs.repo_count = cs.room_count = cs.operand_count = 0;
    cs.rooms = nullptr;
    cs.of_operand = nullptr;
}

const run_context& context_of(int directory)
{
    return cs.rooms[cs.of_operand[walk_operand_of(directory)]].context;
}

bool passed_over(const options& o, int directory, const char* name, bool is_directory, git_state* state)
{
    git_state own;
    if (state == nullptr)
        state = &own;
    char below[2 * path_size];
    if (walk_below(directory, name, below, sizeof below) >= sizeof below)
        return false;  // deeper than any pattern reaches
    if (excluded_by(o.excludes, o.exclude_count, below, is_directory))
        return true;
    const context_room& room = cs.rooms[cs.of_operand[walk_operand_of(directory)]];
    const config_rules* config = room.context.kinds->config;
    if (config != nullptr && config_excludes_from(*config, room.below, below, is_directory))
        return true;
    // A submodule is another repository's: walked when it is named itself.
    *state = git_state_of_entry(room.context, directory, name, is_directory);
    return *state == git_state::ignored || (is_directory && *state == git_state::elsewhere);
}

std::size_t git_path_of_entry(const run_context& c, int directory, const char* name, char* out, std::size_t size)
{
    const std::size_t prefix = std::strlen(c.git_prefix);
    if (prefix >= size)
        return size;
    std::memcpy(out, c.git_prefix, prefix);
    const std::size_t length = walk_below(directory, name, out + prefix, size - prefix);
    return length >= size - prefix ? size : prefix + length;
}

git_state git_state_of_entry(const run_context& c, int directory, const char* name, bool is_directory)
{
    if (c.repo == nullptr)
        return git_state::clean;
    char path[2 * path_size];
    const std::size_t length = git_path_of_entry(c, directory, name, path, sizeof path - 1);
    if (length >= sizeof path - 1)
        return git_state::changed;  // a path git cannot be asked of: by the file's own time
    if (is_directory) {  // as git names a directory it reports whole
        path[length] = '/';
        path[length + 1] = '\0';
    }
    return git_state_of(*c.repo, path);
}

check_rules check_rules_of(const options& o, const run_context& c)
{
    check_rules rules;
    rules.tag_dates = o.mode == run_mode::restore_times || o.any_date || o.git;
    rules.marks = c.kinds->marks;
    rules.mark_count = c.kinds->mark_count;
    return rules;
}
