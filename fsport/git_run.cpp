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

void set_error(git_error* error, const char* format, const char* detail)
{
    std::snprintf(error->message, sizeof error->message, format, detail);
}

bool start_git(const char* directory, const char* const args[], int input, git_run* run, git_error* error)
{
    std::vector<const char*> argv = {"git", "--no-pager", "--no-optional-locks", "--literal-pathspecs", "-C", directory};
    for (int i = 0; args[i] != nullptr; ++i)
        argv.push_back(args[i]);
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        set_error(error, "cannot run git: %s", std::strerror(errno));
        return false;
    }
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
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // git starts as a fresh process would: nothing blocked, every signal as by default.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const int failed =
        posix_spawnp(&run->pid, "git", &actions, &attributes, const_cast<char* const*>(argv.data()), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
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
    if (run->out >= 0)
        close(run->out);
    run->out = -1;
    int status = 0;
    while (waitpid(run->pid, &status, 0) < 0 && errno == EINTR) {
    }
    run->pid = -1;
    char said[git_message_size];
    const ssize_t length = pread(run->err, said, sizeof said - 1, 0);
    close(run->err);
    run->err = -1;
    if (exit_status != nullptr)
        *exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (ok && (stopped || (WIFEXITED(status) && WEXITSTATUS(status) == 0)))
        return 0;
    // git's first line that says something.
    said[length > 0 ? length : 0] = '\0';
    char* line = said;
    while (*line == '\n' || *line == '\r' || *line == ' ')
        ++line;
    line[std::strcspn(line, "\r\n")] = '\0';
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
    error->message[0] = '\0';
    git_run run;
    if (!start_git(directory, args, -1, &run, error))
        return -1;
    char block[65536];
    long got;
    while ((got = read_output(run, block, sizeof block)) > 0)
        output->insert(output->end(), block, block + got);
    if (got < 0)
        set_error(error, "cannot read what git says: %s", std::strerror(errno));
    return finish_git(&run, got == 0, error, exit_status);
}
