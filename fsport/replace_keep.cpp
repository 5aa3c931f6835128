// What a copy keeps of its file beside the text: owner, mode, attributes and
// flags, each judged by what the copy shows, whatever the call answered.
#include "fsport/attributes.h"
#include "fsport/replace_parts.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool unseen_attributes_accepted = false;

// What a file system that cannot hold an owner or a mode answers, or one whose
// server maps users (EACCES): the file can never be replaced there as it stands.
// Any other error is a failure of the moment.
bool cannot_hold(int error)
{
    return error == EPERM || error == EACCES || error == EINVAL || error == ENOSYS || error == ENOTSUP;
}

bool owner_kept(const struct stat& copy, const file_status& target)
{
    return copy.st_uid == target.uid && copy.st_gid == target.gid;
}

}  // namespace

// Gives the copy the file's owner and group where they differ from the copy's own,
// and judges by what the copy then shows, whatever fchown answered. Whoever may not
// give them away cannot stamp the file: its owner would change.
int keep_owner(replace_job* job, struct stat* copy)
{
    if (owner_kept(*copy, job->target))
        return 0;
    const int error = fchown(job->fd, job->target.uid, job->target.gid) == 0 ? 0 : errno;
    if (fstat(job->fd, copy) != 0)
        return fail(job, replace_step::write);
    if (owner_kept(*copy, job->target))
        return 0;
    errno = error;
    return fail(job, error == 0 || cannot_hold(error) ? replace_step::owner : replace_step::write);
}

// The mode comes after the owner and the attributes, since a change of owner or of
// the ACL may have cleared set-id bits or changed the group's; a mode already
// there is not asked for again (some file systems refuse every chmod).
int keep_mode(replace_job* job, int fd)
{
    const int error = job->copy_mode != job->target.mode && fchmod(fd, job->target.mode) != 0 ? errno : 0;
    struct stat now;
    if (fstat(fd, &now) != 0)
        return fail(job, replace_step::write);
    job->copy_mode = now.st_mode & 07777;
    errno = 0;
    if (!owner_kept(now, job->target))
        return fail(job, replace_step::owner);
    if (job->copy_mode == job->target.mode)
        return 0;
    errno = error;
    return fail(job, error == 0 || cannot_hold(error) ? replace_step::mode : replace_step::write);
}

int keep_job_flags(replace_job* job, int fd)
{
    switch (keep_flags(fd, job->flags)) {
    case attributes_outcome::kept:
        return 0;
    case attributes_outcome::refused:
        return fail(job, replace_step::flags);
    case attributes_outcome::unseen:
    case attributes_outcome::failed:
        break;
    }
    return fail(job, replace_step::flags_copy);
}

int keep_attributes_and_flags(replace_job* job, int source)
{
    if (wanted_flags(source, &job->flags) != 0)
        return fail(job, replace_step::flags_copy);
    prepare_flags(job->fd, job->flags);
    bool changed = false;
    switch (keep_attributes(source, job->fd, job->area->traits.attributes_absent, unseen_attributes_accepted,
                            &changed)) {
    case attributes_outcome::kept:
        break;
    case attributes_outcome::unseen:
        errno = 0;
        return fail(job, replace_step::attributes_unseen);
    case attributes_outcome::refused:
    case attributes_outcome::failed:
        return fail(job, replace_step::attributes);
    }
    struct stat copy;
    if (changed) {  // an ACL set or removed changes the mode too: looked at again
        if (fstat(job->fd, &copy) != 0)
            return fail(job, replace_step::write);
        job->copy_mode = copy.st_mode & 07777;
    }
    return 0;
}

void replace_accept_unseen_attributes(bool accept)
{
    unseen_attributes_accepted = accept;
}

