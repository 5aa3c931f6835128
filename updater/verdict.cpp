/*
 * Fills the verdict held inside a walk entry, cheapest test first: exclusion, then kind by name,
 * then the file's bytes, so an entry ruled out early never asks for a probe. A null probe ends the
 * call with kind set but check unfilled, and the repeat call starts over.
 */
#include "updater/verdict.h"

#include "updater/context.h"

#include <cstring>

void judge_entry(const void* context, readahead_entry* e, entry_prober* prober)
{
    const options& o = *static_cast<const options*>(context);
    verdict& v = verdict_of(e);
    // Reset before any return, since every early exit leaves these values as the result.
    v.kind = nullptr;
    v.git = git_state::clean;
    v.dating = dating_result::none;
    v.refused = false;
    v.first_length = -1;
    // Short-circuiting skips passed_over for non-entry events and in classic mode, so git stays
    // clean there.
    v.excluded = e->event != walk_event::entry ||
                 (o.mode != run_mode::classic &&
                  passed_over(o, e->directory, e->name, e->type == entry_type::directory, &v.git));
    if (v.excluded)
        return;
    const run_context& c = context_of(e->directory);
    v.kind = classify_among(c.kinds->kinds, c.kinds->kind_count, e->name, c.kinds->ignore_case);
    if (v.kind == nullptr)
        return;
    const file_probe* probe = probe_now(prober);
    if (probe == nullptr)
        return;  // called again once the first bytes are read
    check_file(*probe, *v.kind, &v.check, check_rules_of(o, c));
    // Must follow check_file, whose result it reads; in all other cases first_length stays -1.
    if (o.git && v.git == git_state::clean && !tag_in_place(v.check) && v.check.outcome != check_outcome::up_to_date &&
        probe->opened && probe->error == 0) {
        v.first_length = probe->length;
        std::memcpy(v.first_bytes, probe->bytes, static_cast<std::size_t>(probe->length));
    }
}
