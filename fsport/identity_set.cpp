/*
 * An open-addressed hash table with linear probing, in which lookup and insertion share one search
 * that stops at the pair's slot or at the first free one. Entries are never removed singly, so no
 * search is cut short by a gap.
 */
#include "fsport/identity_set.h"

#include <cstdlib>

namespace {

unsigned long long spread(unsigned long long device, unsigned long long inode)
{
    unsigned long long h = inode * 0x9E3779B97F4A7C15ULL ^ device * 0xC2B2AE3D27D4EB4FULL;
    h ^= h >> 29;
    return h;
}

identity_set::slot* find(const identity_set& set, unsigned long long device, unsigned long long inode)
{
    if (set.capacity == 0)
        return nullptr;
    // The mask wraps the index only because the capacity is a power of two; the loop ends because
    // identity_put keeps a quarter of the slots free.
    for (unsigned long long i = spread(device, inode) & (set.capacity - 1);; i = (i + 1) & (set.capacity - 1)) {
        identity_set::slot& s = set.slots[i];
        if (s.state == 0 || (s.device == device && s.inode == inode))
            return &s;
    }
}

void grow(identity_set* set)
{
    const identity_set old = *set;
    set->capacity = old.capacity == 0 ? 64 : old.capacity * 2;
    set->slots = static_cast<identity_set::slot*>(std::calloc(set->capacity, sizeof *set->slots));
    if (set->slots == nullptr)
        std::abort();  // a few bytes a directory: only a machine out of memory gets here
    // Putting the old entries back counts them again, and cannot grow the set anew, being under
    // half the doubled capacity.
    set->count = 0;
    for (unsigned long long i = 0; i < old.capacity; ++i)
        if (old.slots[i].state != 0)
            identity_put(set, old.slots[i].device, old.slots[i].inode, old.slots[i].state);
    std::free(old.slots);
}

}  // namespace

unsigned char identity_mark(const identity_set& set, unsigned long long device, unsigned long long inode)
{
    const identity_set::slot* s = find(set, device, inode);
    return s != nullptr ? s->state : 0;
}

void identity_put(identity_set* set, unsigned long long device, unsigned long long inode, unsigned char mark)
{
    // With 64 slots the 49th entry doubles them (49 * 4 > 192). An empty set grows here too, so
    // the search below never returns null.
    if ((set->count + 1) * 4 > set->capacity * 3)
        grow(set);
    identity_set::slot* s = find(*set, device, inode);
    if (s->state == 0)
        ++set->count;
    *s = {device, inode, mark};
}

void identity_clear(identity_set* set)
{
    std::free(set->slots);
    *set = identity_set{};
}
