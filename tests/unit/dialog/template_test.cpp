// The compiled resources (the script run through the cross resource
// compiler into a .res file): dialog template 101 field by field, and the
// three clips as "AVI" resources holding the committed files.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostlink/resources/resource_ids.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A path that cannot be opened gives an empty vector instead of an error. SetUp tests for that,
// and the clip test fails on it because read_res keeps no resource without data.
Bytes read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A name-or-ordinal field: an ordinal, or a UTF-16 string (empty for none).
struct NameOrOrdinal {
    // When this is set, name stays empty; when both are empty the field is absent. Comparing both
    // members therefore tells an ordinal, a string and nothing apart.
    std::optional<std::uint16_t> ordinal;
    std::u16string name;
};

// A forward-only cursor over bytes it does not own, so the vector must outlive the reader. The
// wider reads and the strings all go through u8, which holds the one bounds check and throws at
// the end offset.
class Reader {
public:
    Reader(const Bytes& b, size_t at, size_t end) : b_(b), at_(at), end_(end) {}
    std::uint8_t u8() {
        if (at_ >= end_) throw std::out_of_range("read past the resource");
        return b_[at_++];
    }
    std::uint16_t u16() { return std::uint16_t(u8() | u8() << 8); }
    std::uint32_t u32() { return std::uint32_t(u16()) | std::uint32_t(u16()) << 16; }
    std::int16_t i16() { return static_cast<std::int16_t>(u16()); }
    std::u16string string() {
        std::u16string s;
        // The closing zero is consumed but not stored, so the cursor ends up on the next field. A
        // string with no zero ends in the exception from u8.
        for (char16_t c; (c = u16()) != 0;) s += c;
        return s;
    }
    NameOrOrdinal name_or_ordinal() {
        // The first word decides the form: 0xFFFF means one more word follows as the ordinal, 0
        // means the field is absent and ends here, and anything else is already the first
        // character of a string.
        const std::uint16_t first = u16();
        if (first == 0xFFFF) return {u16(), {}};
        if (first == 0) return {};
        std::u16string s(1, char16_t(first));
        s += string();
        return {std::nullopt, s};
    }
    // Skips padding up to the next multiple of four counted from base: with base 0, position 30
    // moves to 32 and 32 stays.
    void align(size_t base) {
        while ((at_ - base) % 4 != 0) ++at_;
    }
    size_t pos() const { return at_; }

private:
    const Bytes& b_;
    size_t at_, end_;
};

struct Resource {
    NameOrOrdinal type, name;
    Bytes data;
};

// Walks the entries of a .res file in order. Each starts with its data size and header size, then
// type and name; a size that runs past the file throws instead of giving a shortened resource.
std::vector<Resource> read_res(const Bytes& b) {
    std::vector<Resource> out;
    size_t at = 0;
    while (at + 8 <= b.size()) {
        Reader r(b, at, b.size());
        const std::uint32_t data_size = r.u32();
        const std::uint32_t header_size = r.u32();
        Resource res;
        res.type = r.name_or_ordinal();
        res.name = r.name_or_ordinal();
        // The header size, not the reader's position, locates the data, which skips the header
        // fields after the name that are not read here.
        const size_t data = at + header_size;
        if (data + data_size > b.size()) throw std::out_of_range("resource data past the file");
        res.data.assign(b.begin() + std::ptrdiff_t(data), b.begin() + std::ptrdiff_t(data + data_size));
        if (data_size != 0) out.push_back(std::move(res));  // the leading empty entry marks the format
        // Entries start on four-byte boundaries: data ending at 69 puts the next entry at 72, and
        // data ending at 72 needs no padding.
        at = (data + data_size + 3) & ~size_t{3};
    }
    return out;
}

// The result points into the given vector and is valid only while that vector is unchanged. Type
// names are compared with case, and a resource named by a string cannot match because its ordinal
// is empty.
const Resource* find_resource(const std::vector<Resource>& all, const NameOrOrdinal& type, std::uint16_t id) {
    for (const Resource& r : all)
        if (r.type.ordinal == type.ordinal && r.type.name == type.name && r.name.ordinal == id) return &r;
    return nullptr;
}

// Class names compare without case; the button and static classes may be
// stored as their ordinals.
bool same_class(const NameOrOrdinal& got, const std::u16string& want) {
    auto lower = [](std::u16string s) {
        for (auto& c : s)
            if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        return s;
    };
    // Only the two ordinals used by this dialog are known; any other ordinal counts as a different
    // class.
    if (got.ordinal) {
        return (*got.ordinal == 0x80 && lower(want) == u"button") || (*got.ordinal == 0x82 && lower(want) == u"static");
    }
    return lower(got.name) == lower(want);
}

struct Item {
    std::uint32_t id;
    std::u16string cls;
    std::u16string text;
    std::int16_t x, y, cx, cy;
    std::uint32_t style;
    std::uint32_t ex_style;
};

class CompiledResources : public testing::Test {
protected:
    void SetUp() override {
#ifndef HOSTLINK_RESOURCES_RES
        GTEST_SKIP() << "no cross resource compiler was found when configuring";
#else
        const Bytes res = read_file(HOSTLINK_RESOURCES_RES);
        // A fatal failure here, like the skip above, keeps the test body from running on an empty
        // resource list.
        ASSERT_FALSE(res.empty()) << HOSTLINK_RESOURCES_RES;
        resources_ = read_res(res);
#endif
    }
    std::vector<Resource> resources_;
};

// Every read moves the cursor, so the checks must stay in template order. A failed EXPECT still
// consumes its field, which keeps the later ones lined up.
TEST_F(CompiledResources, DialogTemplateIsExactlyTheProgressDialog) {
    const Resource* dlg = find_resource(resources_, NameOrOrdinal{std::uint16_t{5}, {}}, HL_DLG_PROGRESS);  // RT_DIALOG
    ASSERT_NE(dlg, nullptr);
    Reader r(dlg->data, 0, dlg->data.size());
    EXPECT_EQ(r.u16(), 1u) << "extended template version";
    EXPECT_EQ(r.u16(), 0xFFFFu) << "extended template signature";
    EXPECT_EQ(r.u32(), 0u) << "help id";
    EXPECT_EQ(r.u32(), 0u) << "extended style";
    // WS_POPUP | WS_DISABLED | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT
    EXPECT_EQ(r.u32(), 0x88C800C0u) << "style";
    const std::uint16_t count = r.u16();
    ASSERT_EQ(count, 5u);
    EXPECT_EQ(r.i16(), 22);
    EXPECT_EQ(r.i16(), 17);
    EXPECT_EQ(r.i16(), 191);
    EXPECT_EQ(r.i16(), 75);
    const NameOrOrdinal menu = r.name_or_ordinal();
    EXPECT_TRUE(!menu.ordinal && menu.name.empty()) << "no menu";
    const NameOrOrdinal cls = r.name_or_ordinal();
    EXPECT_TRUE(!cls.ordinal && cls.name.empty()) << "no class";
    EXPECT_EQ(r.string(), u"Orvane通信中");
    // The font fields are present only because the style includes DS_SETFONT; without it the
    // controls would follow the title directly.
    EXPECT_EQ(r.u16(), 9u) << "points";
    EXPECT_EQ(r.u16(), 0u) << "weight";
    EXPECT_EQ(r.u8(), 0u) << "italic";
    EXPECT_EQ(r.u8(), 1u) << "character set";
    EXPECT_EQ(r.string(), u"ＭＳ Ｐゴシック");

    // WS_CHILD | WS_VISIBLE (0x50000000) on every control; template order is tab order.
    const Item want[] = {
        {2, u"button", u"ｷｬﾝｾﾙ", 145, 55, 40, 14, 0x58030001,
         0},                                                    // BS_DEFPUSHBUTTON, WS_GROUP, WS_TABSTOP, WS_DISABLED
        {106, u"static", u"", 11, 45, 128, 9, 0x50020001, 0},   // SS_CENTER, WS_GROUP
        {105, u"static", u"", 10, 57, 128, 10, 0x50020201, 0},  // SS_CENTER, SS_CENTERIMAGE, WS_GROUP
        {107, u"SysAnimate32", u"Animate1", 5, 5, 169, 36, 0x50010003, 0},  // ACS_CENTER, ACS_TRANSPARENT, WS_TABSTOP
        {104, u"msctls_progress32", u"Progress1", 11, 43, 157, 9, 0x50030000,
         0x204},  // WS_GROUP, WS_TABSTOP; WS_EX_CLIENTEDGE, WS_EX_NOPARENTNOTIFY
    };
    for (const Item& w : want) {
        SCOPED_TRACE(testing::Message() << "control " << w.id);
        // Each control starts on a four-byte boundary, while the one before ends after strings of
        // varying length. The resource data starts with the template, so the base is 0.
        r.align(0);
        EXPECT_EQ(r.u32(), 0u) << "help id";
        EXPECT_EQ(r.u32(), w.ex_style) << "extended style";
        EXPECT_EQ(r.u32(), w.style) << "style";
        EXPECT_EQ(r.i16(), w.x);
        EXPECT_EQ(r.i16(), w.y);
        EXPECT_EQ(r.i16(), w.cx);
        EXPECT_EQ(r.i16(), w.cy);
        EXPECT_EQ(r.u32(), w.id);
        EXPECT_TRUE(same_class(r.name_or_ordinal(), w.cls));
        // An ordinal here would refer to another resource, so its absence is checked apart from
        // the text.
        const NameOrOrdinal text = r.name_or_ordinal();
        EXPECT_FALSE(text.ordinal);
        EXPECT_EQ(text.name, w.text);
        EXPECT_EQ(r.u16(), 0u) << "creation data";
    }
    EXPECT_EQ(r.pos(), dlg->data.size()) << "bytes after the last control";
}

TEST_F(CompiledResources, ClipsAreAviResourcesHoldingTheCommittedFiles) {
    const std::pair<int, const char*> clips[] = {
        {HL_CLIP_UPLOAD, "upload.avi"}, {HL_CLIP_DOWNLOAD, "download.avi"}, {HL_CLIP_WORKING, "working.avi"}};
    for (const auto& [id, file] : clips) {
        SCOPED_TRACE(file);
        // The type is the string "AVI", not an ordinal, so the ordinal is left empty for the
        // comparison in find_resource.
        const Resource* clip = find_resource(resources_, NameOrOrdinal{std::nullopt, u"AVI"}, std::uint16_t(id));
        ASSERT_NE(clip, nullptr);
        EXPECT_TRUE(clip->data == read_file(std::string(HOSTLINK_CLIPS_DIR) + "/" + file));
    }
}

}  // namespace
