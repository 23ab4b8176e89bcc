// Child controls of the forms: memo, push button and label, on the standard
// EDIT, BUTTON and STATIC window classes.
#ifndef SIMPLEGET_FORMS_CONTROLS_WIN32_H
#define SIMPLEGET_FORMS_CONTROLS_WIN32_H

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

namespace simpleget::forms {

class TForm;

class TControl {
public:
    virtual ~TControl() = default;
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    HWND handle() const { return hwnd_; }
    int tab_order() const { return tab_order_; }
    bool client_aligned() const { return client_aligned_; }

    bool visible() const { return visible_; }
    void set_visible(bool visible);
    int left() const { return left_; }
    void set_left(int left);
    void set_focus();

    // Creates the window as a child of the form's window; called by the form.
    void create_window(HWND parent, HFONT font, int id);
    // A read-only edit is painted on the window colour rather than greyed.
    virtual bool window_background() const { return false; }

protected:
    TControl(TForm& form, int left, int top, int width, int height, int tab_order);
    virtual const char* window_class() const = 0;
    virtual DWORD style() const = 0;
    virtual DWORD ex_style() const { return 0; }
    virtual std::string initial_text() const { return {}; }
    virtual void after_create() {}

    TForm& form_;
    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr;
    int left_, top_, width_, height_;
    int tab_order_;
    bool visible_ = true;
    bool client_aligned_ = false;
};

// Multi-line read-only text filling the form's client area; not a tab stop.
// Its text is the lines joined by CR LF, readable with WM_GETTEXT.
class TMemo : public TControl {
public:
    TMemo(TForm& form, int tab_order);
    void add_line(std::string_view line);
    bool window_background() const override { return true; }

protected:
    const char* window_class() const override { return "EDIT"; }
    DWORD style() const override;
    DWORD ex_style() const override { return WS_EX_CLIENTEDGE; }
    void after_create() override;

private:
    std::string pending_;  // lines added before the window exists
    int lines_ = 0;
};

class TButton : public TControl {
public:
    TButton(TForm& form, const char* caption, int left, int top, int width, int height, int tab_order);

    void set_modal_result(int result) { modal_result_ = result; }
    // Enter presses the default button; Esc the cancel button.
    void set_default();
    void set_cancel();
    // A tooltip shown when the pointer rests on the button.
    void set_hint(const char* hint) { hint_ = hint; }

    // Sets the form's modal result, then runs on_click.
    void click();
    std::function<void()> on_click;

protected:
    const char* window_class() const override { return "BUTTON"; }
    DWORD style() const override;
    std::string initial_text() const override { return caption_; }
    void after_create() override;

private:
    std::string caption_;
    std::string hint_;
    int modal_result_ = 0;
    bool default_ = false;
};

// Static text that sizes itself to its (possibly multi-line) text.
class TLabel : public TControl {
public:
    TLabel(TForm& form, int left, int top, int tab_order);
    void set_caption(std::string_view text);

protected:
    const char* window_class() const override { return "STATIC"; }
    DWORD style() const override { return SS_LEFT | SS_NOPREFIX; }
    std::string initial_text() const override { return caption_; }
    void after_create() override { fit_text(); }

private:
    void fit_text();
    std::string caption_;
};

}  // namespace simpleget::forms

#endif
