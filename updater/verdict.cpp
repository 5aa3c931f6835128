#include "updater/verdict.h"

#include "support/xstrcmp.h"

bool excluded(const options& o, const char* name)
{
    for (int i = 0; i < o.exclude_count; ++i)
        if (xstrcmp(o.excludes[i], name) == 1)
            return true;
    return false;
}

void judge_entry(const void* context, readahead_entry* e, entry_prober* prober)
{
    const options& o = *static_cast<const options*>(context);
    verdict& v = verdict_of(e);
    v.kind = nullptr;
    v.excluded = e->event != walk_event::entry || (o.mode != run_mode::classic && excluded(o, e->name));
    if (v.excluded)
        return;
    v.kind = classify(e->name, o.ignore_case);
    if (v.kind == nullptr)
        return;
    // The date a tag carries matters only to --restore-times and --any-date.
    const bool tag_dates = o.mode == run_mode::restore_times || o.any_date;
    const file_probe* probe = probe_now(prober);
    if (probe == nullptr)
        return;  // called again once the first bytes are read
    check_file(*probe, *v.kind, &v.check, tag_dates);
}
