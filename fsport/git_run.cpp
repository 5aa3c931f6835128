/*
 * Runs git as a child process with pinned settings and a filtered environment, and turns its
 * ending into a result or a one-line error. start_git spawns it with its output on a pipe and its
 * error output in a memory file; read_output takes the pipe's bytes, and finish_git closes the
 * pipe, reaps the child and reads what it complained of. The git_run carries the process id and
 * both descriptors between these steps, so a successful start must be followed by finish_git.
 * run_git does the whole sequence and collects the output.
 */
#include "fsport/git_run.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Each setting that changes what git prints is pinned to git's own default,
// whatever a configuration file or the command line of a caller says: the form of
// its output, which history it shows and what it counts as a change. Settings
// that say which files are ignored (core.excludesFile) or which repositories may
// be trusted (safe.directory) stay the user's, as the manual says.
const char* const git_fixed_arguments[] = {
    "git", "--no-pager", "--no-optional-locks", "--literal-pathspecs",
    "-c", "color.ui=never",
    "-c", "core.quotePath=true",
    "-c", "core.useReplaceRefs=true",
    "-c", "diff.ignoreSubmodules=none",
    "-c", "diff.mnemonicPrefix=false",
    "-c", "diff.noprefix=false",
    "-c", "diff.relative=false",
    "-c", "diff.renames=false",
    "-c", "i18n.logOutputEncoding=UTF-8",
    "-c", "log.abbrevCommit=false",
    "-c", "log.date=default",
    "-c", "log.decorate=false",
    "-c", "log.follow=false",
    "-c", "log.mailmap=false",
    "-c", "log.showRoot=true",
    "-c", "log.showSignature=false",
    "-c", "status.branch=false",
    "-c", "status.renames=false",
    "-c", "status.showStash=false",
    "-c", "status.showUntrackedFiles=normal",
    "-c", "status.submoduleSummary=false",
    "-c", "submodule.recurse=false",
    nullptr,
};

namespace {

// Variables that would bring settings back in, or change which history git shows
// (replacements, grafts, another shallow file) or how it reads a pathspec.
const char* const dropped_variables[] = {
    "GIT_CONFIG",          "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",    "GIT_NO_REPLACE_OBJECTS",
    "GIT_REPLACE_REF_BASE", "GIT_GRAFT_FILE",       "GIT_SHALLOW_FILE",    "GIT_GLOB_PATHSPECS",
    "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS",  "GIT_LITERAL_PATHSPECS", "GIT_PAGER",
};
// These names end in an index, as in GIT_CONFIG_KEY_0, so they can only be matched by their
// beginning.
const char* const dropped_prefixes[] = {"GIT_CONFIG_KEY_", "GIT_CONFIG_VALUE_"};

// git's environment: the process's, less the variables it must not see.
void git_environment(std::vector<char*>* kept)
{
    // The strings are not copied: the list points into the process's own environment, which must
    // not change until git is spawned.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (git_keeps_variable(*entry))
            kept->push_back(*entry);
    kept->push_back(nullptr);
}

}  // namespace

bool git_keeps_variable(const char* entry)
{
    const char* equals = std::strchr(entry, '=');
    const std::size_t name_length = equals != nullptr ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
    // Lengths are compared too, so GIT_CONFIG=x is dropped while GIT_CONFIG_GLOBAL=x, which merely
    // begins the same way, is kept.
    for (const char* name : dropped_variables)
        if (std::strlen(name) == name_length && std::strncmp(entry, name, name_length) == 0)
            return false;
    for (const char* prefix : dropped_prefixes)
        if (std::strncmp(entry, prefix, std::strlen(prefix)) == 0)
            return false;
    return true;
}

void set_error(git_error* error, const char* format, const char* detail)
{
    std::snprintf(error->message, sizeof error->message, format, detail);
}

// args holds what follows the fixed arguments and ends with a null pointer. A negative input gives
// git an empty standard input; otherwise that descriptor is duplicated, and the caller's own stays
// open. On failure the error is filled and the descriptors opened here are closed again.
bool start_git(const char* directory, const char* const args[], int input, git_run* run, git_error* error)
{
    std::vector<const char*> argv;
    for (int i = 0; git_fixed_arguments[i] != nullptr; ++i)
        argv.push_back(git_fixed_arguments[i]);
    argv.push_back("-C");
    argv.push_back(directory);
    for (int i = 0; args[i] != nullptr; ++i)
        argv.push_back(args[i]);
    argv.push_back(nullptr);
    std::vector<char*> environment;
    git_environment(&environment);

    int pipe_fds[2];
    // Close-on-exec keeps both ends out of children that other threads may start meanwhile; the
    // duplicates made for git below do not inherit the flag.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        set_error(error, "cannot run git: %s", std::strerror(errno));
        return false;
    }
    // A file in memory rather than a second pipe: git can write any amount of complaint without
    // blocking, though nobody reads it before git has ended.
    run->err = memfd_create("git-stderr", MFD_CLOEXEC);
    if (run->err < 0) {
        set_error(error, "cannot run git: %s", std::strerror(errno));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    if (input >= 0)
        posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, run->err, STDERR_FILENO);
    // The actions run in the order they were added, so this must come after the duplications,
    // whose sources it closes in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // git starts as a fresh process would: nothing blocked, every signal as by default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the mask and the default signals set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // posix_spawnp returns the error number itself, which is why failed and not errno is reported
    // below.
    const int failed =
        posix_spawnp(&run->pid, "git", &actions, &attributes, const_cast<char* const*>(argv.data()),
                     environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held a writing end, reading would never come to the end of the output.
    close(pipe_fds[1]);
    if (failed != 0) {
        set_error(error, "cannot run git: %s", std::strerror(failed));
        close(pipe_fds[0]);
        close(run->err);
        run->pid = -1;
        return false;
    }
    run->out = pipe_fds[0];
    return true;
}

// Returns the bytes read, 0 at the end of the output, or -1 with errno set. A read may bring less
// than size, so a line can be split between two calls.
long read_output(const git_run& run, char* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t got = read(run.out, buffer, size);
        if (got >= 0 || errno != EINTR)
            return got;
    }
}

int finish_git(git_run* run, bool ok, git_error* error, int* exit_status, bool stopped)
{
    // Closed before the wait: a git that is still writing then gets a broken pipe and ends, where
    // it would otherwise block on a full pipe while waitpid waits for it.
    if (run->out >= 0)
        close(run->out);
    run->out = -1;
    int status = 0;
    while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    run->pid = -1;
    char said[git_message_size];
    // The file offset is shared with git, which left it at the end of what it wrote, so the read
    // names offset 0. One byte is held back for the terminating null.
    const ssize_t length = pread(run->err, said, sizeof said - 1, 0);
    close(run->err);
    run->err = -1;
    // -1 stands for an end by a signal, which has no exit status.
    if (exit_status != nullptr)
        *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // With stopped, the caller broke off the reading itself, so however git ended counts as
    // success as long as ok holds.
    if (ok && (stopped || (WIFEXITED(status) && WEXITSTATUS(status) == 0)))
        return 0;
    // git's first line that says something.
    said[length > 0 ? length : 0] = '\0';
    char* line = said;
    while (*line == '\n' || *line == '\r' || *line == ' ')
        ++line;
    line[std::strcspn(line, "\r\n")] = '\0';
    // git's own words come first, then its status or signal. An error the caller had already
    // filled in survives only when git said nothing and exited with 0.
    if (line[0] != '\0')
        set_error(error, "%s", line);
    else if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::snprintf(error->message, sizeof error->message, "git ended with status %d", WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::snprintf(error->message, sizeof error->message, "git was ended by signal %d", WTERMSIG(status));
    else if (!ok && error->message[0] == '\0')
        set_error(error, "%s", "git's output could not be read");
    return -1;
}

int run_git(const char* directory, const char* const args[], std::vector<char>* output, git_error* error,
            int* exit_status)
{
    // finish_git looks at whether the message is empty, so an old one must not linger. Output, by
    // contrast, is appended to and not cleared, and may hold a part of what git said after a
    // failure.
    error->message[0] = '\0';
    git_run run;
    if (!start_git(directory, args, -1, &run, error))
        return -1;
    char block[65536];
    long got;
    while ((got = read_output(run, block, sizeof block)) > 0)
        output->insert(output->end(), block, block + got);
    // This comes before finish_git, whose own system calls may overwrite errno.
    if (got < 0)
        set_error(error, "cannot read what git says: %s", std::strerror(errno));
    return finish_git(&run, got == 0, error, exit_status);
}
