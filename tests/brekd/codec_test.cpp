// CRC-16 and the frame codec against known frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drivers/brekd/crc16.h"
#include "drivers/brekd/sio_link.h"

namespace {

TEST(Crc16, CheckValueAndPieces) {
    const char* digits = "123456789";
    EXPECT_EQ(Crc16List(1, digits, 9), 0x29B1);
    // Pieces are one stream, wherever it is cut.
    EXPECT_EQ(Crc16List(3, digits, 2, digits + 2, 0, digits + 2, 7), 0x29B1);
    EXPECT_EQ(Crc16List(0), 0xFFFF);
    // A 16-bit length of 0x1_0003 would be 3: lengths are 16-bit counts.
    EXPECT_EQ(Crc16List(1, digits, 0x10003), Crc16List(1, digits, 3));
}

struct KnownFrame {
    uint8_t seq, type;
    std::vector<uint8_t> payload;
    std::vector<uint8_t> line;
};

const KnownFrame kFrames[] = {
    {0, kSioSync, {}, {0x28, 0x01, 0x61}},
    {0, kSioVersion, {}, {0x38, 0x01, 0x12}},
    {3, kSioWrite, {1, 2, 3, 4, 5, 6, 7, 8}, {0x0B, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 0xCD}},
    {1, kSioWrite, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {0x09, 0x0B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x34, 0x76}},
    {5, kSioRead, {0x2C}, {0x15, 0x02, 0x2C, 0x83}},
    {7, kSioDataReply, {5, 2}, {0x57, 0x03, 0x05, 0x02, 0x31}},
    {2, kSioEmptyReply, {}, {0x5A, 0x01, 0x5A}},
    {4, kSioControl, {0x08, 5, 3, 0}, {0x34, 0x05, 0x08, 0x05, 0x03, 0x00, 0x0A}},
};

TEST(SioFrame, EncodesAndChecksKnownFrames) {
    for (const auto& k : kFrames) {
        uint8_t out[kSioFrameMax];
        size_t n = SioFrameEncode(k.seq, k.type, 0, k.payload.data(), k.payload.size(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), k.line) << "type " << int(k.type);
        size_t plen = 99;
        EXPECT_EQ(SioFrameCheck(k.line.data(), &plen), 0);
        EXPECT_EQ(plen, k.payload.size());
        // Any flipped bit is caught.
        for (size_t i = 0; i < k.line.size(); ++i) {
            if (i == 1) continue;  // a changed length reads other bytes; covered below
            std::vector<uint8_t> bad = k.line;
            bad.resize(kSioFrameMax);
            bad[i] ^= 0x10;
            EXPECT_EQ(SioFrameCheck(bad.data(), &plen), kSioErrCheck) << "byte " << i;
        }
    }
    EXPECT_EQ(std::vector<uint8_t>(SioSyncFrame(), SioSyncFrame() + 3), (std::vector<uint8_t>{0x28, 0x01, 0x61}));
}

TEST(SioFrame, LengthRulesAtTheEdges) {
    uint8_t payload[kSioPayloadMax + 1] = {};
    uint8_t out[kSioFrameMax];
    EXPECT_EQ(SioFrameEncode(0, kSioWrite, 0, payload, 8, out), 11u);
    EXPECT_EQ(out[1], 9);
    EXPECT_EQ(SioFrameEncode(0, kSioWrite, 0, payload, 9, out), 13u);
    EXPECT_EQ(out[1], 11);
    EXPECT_EQ(SioFrameEncode(0, kSioWrite, 0, payload, kSioPayloadMax, out), kSioFrameMax);
    EXPECT_EQ(out[1], 252);
    EXPECT_EQ(SioFrameEncode(0, kSioWrite, 0, payload, kSioPayloadMax + 1, out), 0u);

    // A received length of 0 has no check byte; 253..255 read as 252.
    uint8_t zero[kSioFrameMax] = {0x50, 0x00};
    size_t plen = 0;
    EXPECT_EQ(SioFrameCheck(zero, &plen), kSioErrCheck);
    uint8_t big[kSioFrameMax];
    SioFrameEncode(0, kSioDataReply, 0, payload, kSioPayloadMax, big);
    for (int len : {253, 255}) {
        big[1] = static_cast<uint8_t>(len);
        // The check covered length 252; with 253 it differs, but nothing beyond 254 bytes is read.
        EXPECT_EQ(SioFrameCheck(big, &plen), kSioErrCheck);
    }
}

}  // namespace
