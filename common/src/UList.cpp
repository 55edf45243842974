/*
 * Keeps a list of UObject pointers and deletes each one in clear. addObject ignores null and
 * returns the new count; an out-of-range index gives 0 from removeAt and null from getAt.
 */
#include "UList.h"

int UList::addObject(UObject* item)
{
    if (!item)
        return -1;
    std::lock_guard lock(m_lock);
    m_objects.push_back(item);
    return getCount();
}

int UList::removeAt(int index)
{
    if (index < 0 || index >= getCount())
        return 0;
    m_objects.erase(m_objects.begin() + index);
    return getCount();
}

void UList::clear()
{
    std::lock_guard lock(m_lock);
    std::vector<UObject*> items;
    items.swap(m_objects);
    for (UObject* item : items)
        delete item;
}

UObject* UList::getAt(int index) const noexcept
{
    return index >= 0 && index < getCount() ? m_objects[static_cast<std::size_t>(index)] : nullptr;
}
