/*
 * Converts a readable UTF-8 spelling of each Shift-JIS byte constant with iconv and compares the
 * two, so that a wrong byte shows up next to the text it was meant to be.
 */
#include "core/texts.h"

#include <gtest/gtest.h>

#include "sjis.h"

namespace {

using namespace simpleget::texts;

struct TextCase {
    const char* bytes;
    const char* readable;
};

// Every byte constant must be the Shift-JIS form of the text it stands for.
TEST(Texts, AreShiftJisOfTheirReadableForm) {
    const TextCase cases[] = {
        {kLogCaption, "Orvane簡易ファイルダウンロード"},
        {kPortDockingStation, "ドッキングステーション"},
        {kPortInfrared, "赤外線"},
        {kNegotiationOn, "ネゴシエーション："},
        {kNegotiation, "ネゴシエーション"},
        {kDownload, "ダウンロード"},
        {kEndOfLink, "終了処理"},
        {kReceiveFailed, "Orvaneからの受信に失敗しました。("},
        {kCommaCom, "，COM"},
        {kErrorCaption, "エラーが発生しました"},
        {kRetryButton, "再試行(&R)"},
        {kSwitchButton, "切り替え(&C)"},
        {kSwitchHint, "転送するポートを切り替えて再試行"},
        {kCancelButton, "ｷｬﾝｾﾙ"},
        {kEndButton, "終了"},
        {kFontFace, "ＭＳ Ｐゴシック"},
    };
    // One side is a char pointer and the other a std::string, so the bytes up to the NUL are
    // compared, not addresses.
    for (const TextCase& c : cases) EXPECT_EQ(c.bytes, sjis(c.readable)) << c.readable;
}

}  // namespace
