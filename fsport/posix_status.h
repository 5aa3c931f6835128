// Inside fsport only: a file_status from the system's own status record.
#pragma once

#include "fsport/file_status.h"

#include <sys/stat.h>

file_status status_from(const struct stat& status);
