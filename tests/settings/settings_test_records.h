// Two distinct records shared by the tests and their helper process.
#pragma once

#include "settings/settings.h"

// variant 0 and 1 differ in every kind of field the save writes.
inline void make_test_record(PlayerSettings *s, int variant) {
    player_settings_make_defaults(s);
    bool a = variant == 0;
    s->Language = a ? u"fr" : u"de";
    s->RenderResolution = a ? u"1440p" : u"720p";
    s->AAMode = a ? u"off" : u"smaa";
    s->Anisotropy = a ? 4 : 8;
    s->Deadzone = a ? 0.3f : 0.2f;
    s->GyroSensitivity = a ? 2.5f : 0.5f;
    s->GUID = a ? "0300aaaa" : "0300bbbb";
    s->keyboard[0] = a ? Binding{BINDING_KEY, 65} : Binding{BINDING_MOUSE, 2};
    s->keyboard[24] = a ? Binding{BINDING_KEY, 66} : Binding{BINDING_NONE, 0};
    for (int i = 0; i < PAD_ACTION_COUNT; i++)
        s->families[BINDING_FAMILY_XBOX].bindings[i] = pad_default_bindings()[i];
    s->families[BINDING_FAMILY_XBOX].bindings[PAD_ACTION_CROSS] = a ? Binding{BINDING_BUTTON, 1}
                                                                    : Binding{BINDING_BUTTON, 3};
    s->families[BINDING_FAMILY_XBOX].present = 1;
}
