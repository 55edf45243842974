#pragma once

#include "UObject.h"

#include <mutex>
#include <vector>

// An owning, ordered list of UObject-derived items. addObject and clear lock; other operations
// don't, so owners that share a list across threads guard it themselves.
class UList : public UObject {
public:
    UList() = default;
    ~UList() override { clear(); }
    UList(const UList&) = delete;
    UList& operator=(const UList&) = delete;

    // Takes ownership; the new count, or -1 for a null item.
    int addObject(UObject* item);
    // Removes without deleting; the new count, or 0 for an index outside the list.
    int removeAt(int index);
    // Deletes every item.
    void clear();
    UObject* getAt(int index) const noexcept;
    int getCount() const noexcept { return static_cast<int>(m_objects.size()); }

private:
    std::recursive_mutex m_lock;
    std::vector<UObject*> m_objects;
};
