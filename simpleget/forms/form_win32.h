// Forms: top-level windows with child controls, created the way a form
// resource describes them, with OnCreate/OnClose events and modal showing.
#ifndef SIMPLEGET_FORMS_FORM_WIN32_H
#define SIMPLEGET_FORMS_FORM_WIN32_H

#include <windows.h>

#include <vector>

namespace simpleget::forms {

class TApplication;
class TControl;
class TButton;

inline constexpr int mrNone = 0;
inline constexpr int mrCancel = 2;

class TForm {
public:
    explicit TForm(TApplication& app) : app_(app) {}
    virtual ~TForm();
    TForm(const TForm&) = delete;
    TForm& operator=(const TForm&) = delete;

    // Creates the window and its controls, then runs OnCreate.
    void create(HWND owner);

    HWND handle() const { return hwnd_; }
    TApplication& application() const { return app_; }

    void show();
    void hide();
    bool visible() const;
    // Modal: ends the modal loop with mrCancel. Otherwise: OnClose, then hide.
    void close();
    // Paints the window and its controls now, without waiting for the loop.
    void repaint();
    void set_caption(const char* caption);

    // Shows the form, disabling the thread's other windows, until a modal
    // result is set; hides it again and returns the result.
    int show_modal();
    int modal_result() const { return modal_result_; }
    void set_modal_result(int result) { modal_result_ = result; }

    // Enter presses the focused button or else the default button; Esc the
    // cancel button; the rest of the dialog keys go to the system.
    bool dialog_key(MSG& msg);

    // Called by the controls as they are constructed.
    void add_control(TControl* control) { controls_.push_back(control); }
    void set_default_button(TButton* button) { default_button_ = button; }
    void set_cancel_button(TButton* button) { cancel_button_ = button; }

protected:
    enum class Border { Sizeable, Dialog };

    // What a form resource gives: window class, caption, place, size.
    struct Layout {
        const char* class_name;
        const char* caption;
        int left;
        int top;
        int width;  // outer size, or client size when client_size is set
        int height;
        bool client_size;
        Border border;
        bool screen_center;
    };
    virtual Layout layout() const = 0;

    virtual void on_create() {}
    virtual void on_close() {}

private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
    LRESULT handle_message(UINT msg, WPARAM wparam, LPARAM lparam);
    void register_class(const Layout& layout) const;
    void align_controls();
    void focus_first();
    TControl* control_of(HWND hwnd) const;

    TApplication& app_;
    HWND hwnd_ = nullptr;
    bool screen_center_ = false;
    std::vector<TControl*> controls_;
    TButton* default_button_ = nullptr;
    TButton* cancel_button_ = nullptr;
    HWND saved_focus_ = nullptr;
    bool modal_ = false;
    int modal_result_ = mrNone;
};

}  // namespace simpleget::forms

#endif
