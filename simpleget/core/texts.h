// User-visible texts of the download tool.
//
// The window functions are called in their ANSI form on a Japanese system, so
// every text is a Shift-JIS (code page 932) byte string. The readable text is
// beside each constant; the unit tests check the bytes against it.
#ifndef SIMPLEGET_CORE_TEXTS_H
#define SIMPLEGET_CORE_TEXTS_H

namespace simpleget::texts {

// Orvane簡易ファイルダウンロード
inline constexpr char kLogCaption[] =
    "Orvane"
    "\x8a\xc8\x88\xd5\x83\x74\x83\x40\x83\x43\x83\x8b\x83\x5f\x83\x45\x83\x93\x83\x8d\x81\x5b\x83\x68";
// ドッキングステーション
inline constexpr char kPortDockingStation[] =
    "\x83\x68\x83\x62\x83\x4c\x83\x93\x83\x4f\x83\x58\x83\x65\x81\x5b\x83\x56\x83\x87\x83\x93";
// 赤外線
inline constexpr char kPortInfrared[] = "\x90\xd4\x8a\x4f\x90\xfc";
// ネゴシエーション：
inline constexpr char kNegotiationOn[] = "\x83\x6c\x83\x53\x83\x56\x83\x47\x81\x5b\x83\x56\x83\x87\x83\x93\x81\x46";
// ネゴシエーション
inline constexpr char kNegotiation[] = "\x83\x6c\x83\x53\x83\x56\x83\x47\x81\x5b\x83\x56\x83\x87\x83\x93";
// ダウンロード
inline constexpr char kDownload[] = "\x83\x5f\x83\x45\x83\x93\x83\x8d\x81\x5b\x83\x68";
// 終了処理
inline constexpr char kEndOfLink[] = "\x8f\x49\x97\xb9\x8f\x88\x97\x9d";
// Orvaneからの受信に失敗しました。(
inline constexpr char kReceiveFailed[] =
    "Orvane"
    "\x82\xa9\x82\xe7\x82\xcc\x8e\xf3\x90\x4d\x82\xc9\x8e\xb8\x94\x73\x82\xb5\x82\xdc\x82\xb5\x82\xbd\x81\x42"
    "(";
// ，COM  (full-width comma)
inline constexpr char kCommaCom[] =
    "\x81\x43"
    "COM";
// エラーが発生しました
inline constexpr char kErrorCaption[] =
    "\x83\x47\x83\x89\x81\x5b\x82\xaa\x94\xad\x90\xb6\x82\xb5\x82\xdc\x82\xb5\x82\xbd";
// 再試行(&R)
inline constexpr char kRetryButton[] =
    "\x8d\xc4\x8e\x8e\x8d\x73"
    "(&R)";
// 切り替え(&C)
inline constexpr char kSwitchButton[] =
    "\x90\xd8\x82\xe8\x91\xd6\x82\xa6"
    "(&C)";
// 転送するポートを切り替えて再試行
inline constexpr char kSwitchHint[] =
    "\x93\x5d\x91\x97\x82\xb7\x82\xe9\x83\x7c\x81\x5b\x83\x67\x82\xf0\x90\xd8\x82\xe8\x91\xd6\x82\xa6\x82\xc4\x8d\xc4"
    "\x8e\x8e\x8d\x73";
// ｷｬﾝｾﾙ  (half-width katakana)
inline constexpr char kCancelButton[] = "\xb7\xac\xdd\xbe\xd9";
// 終了
inline constexpr char kEndButton[] = "\x8f\x49\x97\xb9";
// ＭＳ Ｐゴシック  (font face)
inline constexpr char kFontFace[] =
    "\x82\x6c\x82\x72"
    " "
    "\x82\x6f\x83\x53\x83\x56\x83\x62\x83\x4e";

}  // namespace simpleget::texts

#endif
