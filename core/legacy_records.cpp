// Telegram selection from the tester's ECU tables and the AT and ER records made from the
// work area for services 100 and 101.
#include <cstring>

#include "core/legacy_tester.h"

namespace {

constexpr size_t kAtTemplateBytes = 18;
constexpr size_t kErTemplateBytes = 20;
// Bounds the walk over a list whose end marker is missing.
constexpr int kMaxListEntries = 1024;

// Word i of a tester array of pointers; 0 when the array itself is null.
const uint8_t* pointer_at(intptr_t array, uint32_t i) {
    // The word is copied with memcpy because the tester's array need not be aligned for a pointer.
    if (array == 0) return nullptr;
    intptr_t word = 0;
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(array) + size_t(i) * sizeof word, sizeof word);
    return reinterpret_cast<const uint8_t*>(word);
}

bool is_p16(uint8_t protocol) { return protocol == 1 || protocol == 6; }

// Template t with data item d into the work area.
int select_at_item(const KsEcuTable& table, uint8_t slot, uint8_t t, uint8_t d, KsTelegram* work) {
    const uint8_t* tmpl = pointer_at(table.at_templates, t);
    const uint8_t* item = pointer_at(table.at_data, d);
    if (tmpl == nullptr || item == nullptr) return kKsErrNotInList;
    std::memcpy(work, tmpl, kAtTemplateBytes);
    if (table.protocol == 1) {
        const uint8_t n = item[1];
        work->length = n;
        // The item fills only the first n - 2 data bytes, but all n go to the slave: the
        // rest must not be left from the telegram selected before.
        std::memset(work->data, 0, n);
        work->data[0] = slot;
        if (n > 3) std::memcpy(&work->data[1], item, n - 3u);
    } else {
        const uint8_t n = item[0];
        work->length = n;
        std::memcpy(work->data, item + 1, n);
    }
    return 0;
}

}  // namespace

// Values up to 32768 stay as they are; above that the code advances by 1 for each 4 units. 40000
// gives (40000 + 98304) / 4 = 34576. The offset makes both parts meet at 32768.
uint16_t KsTimeEncode(uint32_t v) {
    if (v <= 32768) return static_cast<uint16_t>(v);
    const uint64_t e = (uint64_t(v) + 98304) / 4;
    // From 163840 on the result no longer fits 16 bits and stays at 0xFFFF. The sum is taken in 64
    // bits so that large inputs cannot wrap.
    return e > 0xFFFF ? uint16_t(0xFFFF) : static_cast<uint16_t>(e);
}

// Walks the list while counting telegrams. An 'A' entry is one telegram; 'B' and 'C' entries are k
// variants of the latest 'A', with one byte or a group of bytes replaced. For an 'A' followed by a
// 'B' with k = 3, number 0 is the plain telegram and 1 to 3 are the variants.
int KsSelectAt(const KsEcuTable& table, uint8_t slot, uint32_t number, KsTelegram* work) {
    const auto* p = reinterpret_cast<const uint8_t*>(table.at_list);
    if (p == nullptr) return kKsErrNotInList;
    bool have_a = false;
    uint8_t t = 0, d = 0;
    uint32_t first = 0;  // number of the entry's first telegram
    for (int entry = 0; entry < kMaxListEntries; ++entry) {
        switch (p[0]) {
            case 'A':
                t = p[1], d = p[2], have_a = true;
                if (number == first) return select_at_item(table, slot, t, d, work);
                first += 1;
                p += 3;
                break;
            case 'B': {
                const uint8_t pos = p[1], k = p[2];
                // A variant needs a telegram to vary, so a list must not begin with 'B' or 'C'.
                if (!have_a) return kKsErrNotInList;
                if (number < first + k) {
                    if (int r = select_at_item(table, slot, t, d, work); r != 0) return r;
                    // The replacement comes after the item is copied, or the copy would undo it.
                    // With first = 1, number 2 takes the second value, p[4].
                    work->data[pos] = p[3 + (number - first)];
                    return 0;
                }
                first += k;
                p += 3 + k;
                break;
            }
            case 'C': {
                const uint8_t from = p[1], to = p[2], k = p[3];
                if (!have_a || to < from) return kKsErrNotInList;
                // Both ends are included: from 2 to 4 is a group of 3 bytes, and with k = 2 the
                // entry takes 4 + 2 * 3 = 10 bytes.
                const size_t group = size_t(to - from) + 1;
                if (number < first + k) {
                    if (int r = select_at_item(table, slot, t, d, work); r != 0) return r;
                    std::memcpy(&work->data[from], p + 4 + (number - first) * group, group);
                    return 0;
                }
                first += k;
                p += 4 + k * group;
                break;
            }
            default: return kKsErrNotInList;  // 'X' or a malformed list
        }
    }
    return kKsErrNotInList;
}

int KsSelectEr(const KsEcuTable& table, uint32_t number, KsTelegram* work) {
    const auto* p = reinterpret_cast<const uint8_t*>(table.er_list);
    if (p == nullptr) return kKsErrNotInList;
    // Each entry is three bytes and one telegram, so the position in the list is the number. Any
    // other leading byte ends the list.
    for (uint32_t i = 0; i < kMaxListEntries && p[0] == 'K'; ++i, p += 3) {
        if (i != number) continue;
        const uint8_t* tmpl = pointer_at(table.er_templates, p[1]);
        const uint8_t* item = pointer_at(table.er_data, p[2]);
        if (tmpl == nullptr || item == nullptr) return kKsErrNotInList;
        std::memcpy(work, tmpl, kErTemplateBytes);
        // The item's length goes to data[1] with its bytes behind it; KsBuildEr reads the length
        // back from there.
        work->data[1] = item[0];
        std::memcpy(&work->data[2], item + 1, item[0]);
        return 0;
    }
    return kKsErrNotInList;
}

void KsBuildAt(uint8_t protocol, const KsTelegram& w, uint16_t at_slot, KsAtRecord* r, KsAtData* data) {
    const bool p16 = is_p16(protocol);
    const bool p3 = protocol == 3 && w.kind >= 1 && w.kind <= 3;
    const uint32_t kind = w.kind;
    const bool kind12 = kind == 1 || kind == 2;
    *r = KsAtRecord{};
    r->slot = at_slot;
    // The fields depend on the protocol group and the kind: protocols 1 and 6 form one group,
    // protocol 3 with kinds 1 to 3 the other, and the remaining combinations take the last value
    // of each choice.
    r->b3 = p16 && !kind12 ? 2 : 0xFF;
    r->b4 = p16 ? (kind == 1 ? 6 : kind == 2 ? 5 : 1) : p3 ? 10 : 0;
    r->b5 = p16 && kind == 1 ? 0 : p3 ? 6 : 3;
    r->b6 = p16 && kind == 1 ? 2 : 0;
    r->b7 = p16 && !kind12 ? 1 : 0;
    // Whole hundreds only: 9600 becomes 96, and a remainder is dropped.
    r->value = w.value / 100;
    const uint16_t t1 = KsTimeEncode(w.time1);
    if (p16 && kind == 2) {
        r->time1 = 0;
        // The unit scales the time after its first encoding: 50 becomes 50000 with unit 2 and is
        // encoded again as 37076, while unit 0 divides by 1000.
        r->time2 = w.unit == 0 ? uint16_t(t1 / 1000) : w.unit == 2 ? KsTimeEncode(uint32_t(t1) * 1000) : t1;
    } else {
        r->time1 = t1;
        r->time2 = KsTimeEncode(w.time2);
    }
    r->kind = static_cast<uint8_t>(kind);

    const uint8_t n = w.length;
    // Clears the whole block, so no bytes of a longer previous telegram remain behind the new
    // data.
    std::memset(data, 0, sizeof *data);
    data->slot = static_cast<uint8_t>(at_slot);
    data->length_plus_2 = static_cast<uint16_t>(n + 2);
    data->length = n;
    std::memcpy(data->data, w.data, n);
}

void KsBuildEr(uint8_t protocol, const KsTelegram& w, uint16_t er_slot, KsErRecord* r) {
    const bool p16 = is_p16(protocol);
    const bool p3 = protocol == 3 && w.kind >= 1 && w.kind <= 3;
    const uint32_t kind = w.kind;
    *r = KsErRecord{};
    r->slot = er_slot;
    r->b3 = w.data[0];
    r->b4 = p16 ? (kind == 1 ? 7 : kind != 2 ? 1 : 0) : p3 ? 10 : 0;
    r->b5 = p3 ? 6 : 3;
    r->b7 = p3 ? 0 : 1;
    r->value = w.value / 100;
    uint16_t t2 = KsTimeEncode(w.time2);
    // For protocols 1 and 6 a zero time is replaced by 4500 for kind 1 and by 1000 for other
    // kinds.
    if (p16 && t2 == 0) t2 = kind == 1 ? 4500 : 1000;
    uint16_t t1 = KsTimeEncode(w.time1);
    // Kind 1 takes 1 whatever the telegram says; kind 2 keeps even a zero, and the other kinds get
    // 1000 in its place.
    if (p16 && kind == 1) t1 = 1;
    else if (p16 && kind != 2 && t1 == 0) t1 = 1000;
    r->time2 = t2;
    r->time1 = t1;
    r->b16 = p16 && kind == 1 ? 3 : 2;
    r->w18 = p16 && kind == 2 ? 0 : 0x00FF;
    r->b20 = p16 ? 2 : 0xFF;
    r->length = w.data[1];
}
