// What a channel's set-up reads of the CDB: the card's pin buffers, the gateway table size
// and the public buffer sizes. Everything answers 0 without a CDB or for a damaged record.
#include <algorithm>

#include "core/cdb_image.h"
#include "core/channel.h"

uint16_t SICdbCardCount() { return g_cdb.loaded ? g_cdb.card_count : 0; }

uint16_t SICdbCardPins(uint16_t card, uint32_t (*sizes)[2], uint16_t max_pins) {
    CdbCardRecord rec{};
    uint16_t count = 0;
    if (!CdbGetCard(card, &rec) || rec.list_block == 0 || !CdbRead(rec.list_block, &count)) return 0;
    uint16_t n = std::min(count, max_pins);
    for (uint16_t p = 0; p < n; ++p) {
        uint32_t words[2] = {};
        if (rec.local_sizes == 0 || !CdbRead(CdbElement(rec.local_sizes, p, sizeof words), &words)) return p;
        sizes[p][0] = words[0];
        sizes[p][1] = words[1];
    }
    return n;
}

// The largest group any build series lists bounds the entries a gateway connection needs.
uint32_t SICdbGatewayEntries() {
    if (!g_cdb.loaded || g_cdb.gateway_table == kCdbNone) return 0;
    uint32_t most = 0;
    uint16_t series = g_cdb.header.series_count == 0 ? 1 : g_cdb.header.series_count;
    for (uint16_t s = 0; s < series; ++s) {
        uint32_t at = CdbElement(g_cdb.gateway_table, s, 2);
        uint16_t rel = 0, words = 0;
        if (!CdbRead(at, &rel) || rel == 0 || !CdbRead(static_cast<uint64_t>(at) + rel, &words)) continue;
        most = std::max<uint32_t>(most, words);
    }
    return most;
}

void SICdbPublicSizes(uint32_t sizes[2]) {
    sizes[0] = sizes[1] = 0;
    if (!g_cdb.loaded || g_cdb.header.public_sizes == 0) return;
    uint32_t words[2] = {};
    if (CdbRead(g_cdb.header.public_sizes, &words)) {
        sizes[0] = words[0];
        sizes[1] = words[1];
    }
}
