// The welcome dock at the window's right edge in menu mode: the welcome picture, news and
// patch notes.
#pragma once

#include "kavel/gm_ui.h"

class Welcome_Dock_SubWindow : public UI_SubWindow {
public:
    static constexpr const char* PICTURE_PATH = "assets/KELDRIFT/nman_keldrift_cropped.png";

    Welcome_Dock_SubWindow();
    ~Welcome_Dock_SubWindow() override;

    void on_window_resized() override;
    void content() override;

private:
    kgl_Texture _picture;
};
