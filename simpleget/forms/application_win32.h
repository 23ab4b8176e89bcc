// The application object of the forms layer: owns the forms, the shared
// font and the message loop.
#ifndef SIMPLEGET_FORMS_APPLICATION_WIN32_H
#define SIMPLEGET_FORMS_APPLICATION_WIN32_H

#include <windows.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace simpleget::forms {

class TForm;

class TApplication {
public:
    explicit TApplication(HINSTANCE instance);
    ~TApplication();
    TApplication(const TApplication&) = delete;
    TApplication& operator=(const TApplication&) = delete;

    HINSTANCE instance() const { return instance_; }
    // "ＭＳ Ｐゴシック", Shift-JIS, height -12: the font of every form.
    HFONT font() const { return font_; }

    // Creates a form owned by the application; its OnCreate has run when
    // this returns. owner is the owner window of the new top-level window.
    template <class T, class... Args>
    T* create_form(HWND owner, Args&&... args) {
        auto form = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T* raw = form.get();
        forms_.push_back(std::move(form));
        raw->create(owner);
        return raw;
    }

    // Creates the main form: the first form created this way, once its
    // OnCreate has run.
    template <class T>
    T* create_main_form() {
        T* form = create_form<T>(nullptr);
        if (main_form_ == nullptr) main_form_ = form;
        return form;
    }

    // Destroys a form before the end of the program.
    void release(TForm* form);

    void set_show_main_form(bool show) { show_main_form_ = show; }

    // Shows the main form unless told not to and runs the message loop until
    // terminate(); returns at once when terminate() came first.
    void run();

    // Asks the message loop to end.
    void terminate();
    bool terminated() const { return terminated_; }

    // The keyboard interface of the forms (Tab, Enter, Esc, accelerators).
    // True when the message has been handled and must not be dispatched.
    bool pre_translate(MSG& msg);

    // Every form's window registers itself, so that messages find their form.
    void register_window(HWND hwnd, TForm* form) { windows_[hwnd] = form; }
    void unregister_window(HWND hwnd) { windows_.erase(hwnd); }

private:
    HINSTANCE instance_;
    HFONT font_ = nullptr;
    std::vector<std::unique_ptr<TForm>> forms_;
    std::map<HWND, TForm*> windows_;
    TForm* main_form_ = nullptr;
    bool show_main_form_ = true;
    bool terminated_ = false;
};

}  // namespace simpleget::forms

#endif
