// The game-pad layer on SDL2 virtual joysticks: attach and detach, families from USB ids, GameCube
// names, the face remap of the GameCube-style pad through its mapping, binding values and the stick
// shaping, motion through the fake sensor source, and the legacy pads' XInput view.
#include "host/input/gamepad.h"
#include "host/input/legacy_pad.h"
#include "virtual_pads.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace {

// Every test process starts SDL once (ctest runs each case in a process of its own).
class GamepadTest : public ::testing::Test {
protected:
    // gtest still runs TearDown when the ASSERT here fails, but it skips the test body, so a body
    // can rely on an initialised set and on default settings. The dummy driver is chosen before
    // gamepads_init because SDL reads the variable when its video part starts.
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        std::string error;
        ASSERT_TRUE(gamepads_init(&set, &error)) << error;
        player_settings_make_defaults(&settings);
    }
    void TearDown() override {
        // The set is shut down first, so its handles are closed while the virtual joysticks behind
        // them still exist. One test has already shut the set down by the time this runs, so
        // gamepads_shutdown has to accept a second call on an empty set.
        gamepads_shutdown(&set, false);
        for (VirtualPad &p : pads) virtual_pad_detach(&p);
        player_settings_destroy(&settings);
    }
    // Attaches a virtual joystick, lets the set discover it and returns the matching entry. The
    // pointer leads into set.pads, which the next refresh may rearrange, so a test that attaches
    // another pad should first copy what it still needs from the old entry.
    GamepadDevice *attach(uint16_t vid, uint16_t pid, const char *name) {
        pads.emplace_back();
        // EXPECT is used because gtest's ASSERT macros contain a plain return and do not compile
        // in a function that returns a value. A failed attach therefore runs on to the search
        // below and normally ends in the null return.
        EXPECT_TRUE(virtual_pad_attach(&pads.back(), vid, pid, name));
        gamepads_refresh(&set);
        // The instance id ties the two lists together. Position would not do as a key, since
        // set.pads closes up when a pad goes away while the fixture's pads keeps its detached
        // entries.
        for (GamepadDevice &d : set.pads)
            if (d.instance_id == pads.back().instance_id) return &d;
        ADD_FAILURE() << "pad not opened";
        return nullptr;
    }
    void update() { gamepads_refresh(&set); }

    GamepadSet set;
    PlayerSettings settings;
    // Owns the virtual joysticks of the test. Growing the vector can move its elements, so a
    // reference taken from pads.back() holds just until the next emplace_back.
    std::vector<VirtualPad> pads;
};

TEST_F(GamepadTest, AttachedPadsAreListedInOrderAndDroppedWhenDetached) {
    GamepadDevice *a = attach(0x054C, 0x0CE6, "Pad A");
    ASSERT_NE(a, nullptr);
    // The id is copied before the second attach, because that call refreshes the set and may leave
    // the pointer a dangling.
    uint32_t first = a->instance_id;
    attach(0x045E, 0x028E, "Pad B");
    ASSERT_EQ(set.pads.size(), 2u);
    EXPECT_EQ(set.pads[0].instance_id, first);
    EXPECT_NE(set.pads[0].instance_id, 0u);
    EXPECT_EQ(set.pads[0].vendor_id, 0x054C);
    EXPECT_EQ(set.pads[0].product_id, 0x0CE6);
    EXPECT_FALSE(set.pads[0].guid.empty());
    EXPECT_NE(set.pads[0].guid, set.pads[1].guid);
    EXPECT_NE(gamepads_handle_for_id(&set, first), nullptr);
    // Id 0 stands for no pad: a listed pad has a non-zero id, and looking up 0 gives null even
    // while two pads are open.
    EXPECT_EQ(gamepads_handle_for_id(&set, 0), nullptr);

    // TearDown detaches this entry once more, so virtual_pad_detach must cope with a pad that is
    // already gone.
    virtual_pad_detach(&pads[0]);
    update();
    ASSERT_EQ(set.pads.size(), 1u);
    // The second pad has moved up to index 0, and the id of the first one no longer finds a
    // handle.
    EXPECT_EQ(set.pads[0].vendor_id, 0x045E);
    EXPECT_EQ(gamepads_handle_for_id(&set, first), nullptr);
}

TEST_F(GamepadTest, FamilyAndPromptsFollowTheUsbIds) {
    const struct {
        uint16_t vid, pid;
        int32_t type;
        int family;
        int prompt;
        const char *name;
    } rows[] = {
        {0x054C, 0x0CE6, SDLPAD_TYPE_PS5, BINDING_FAMILY_PLAYSTATION, BUTTON_PROMPT_PLAYSTATION, "PlayStation"},
        {0x045E, 0x028E, SDLPAD_TYPE_XBOX360, BINDING_FAMILY_XBOX, BUTTON_PROMPT_XBOX, "Xbox"},
        {0x057E, 0x2009, SDLPAD_TYPE_SWITCH_PRO, BINDING_FAMILY_NINTENDO, BUTTON_PROMPT_NINTENDO, "Nintendo"},
    };
    // The pads of earlier rows stay attached, so the set grows to three entries. Each d is used
    // before the next attach, while it is still valid.
    for (const auto &r : rows) {
        GamepadDevice *d = attach(r.vid, r.pid, "Some pad");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->type, r.type) << std::hex << r.vid << ":" << r.pid;
        EXPECT_EQ(gamepad_family(d), r.family);
        EXPECT_EQ(pad_family_prompt_family(gamepad_family(d)), r.prompt);
        EXPECT_STREQ(pad_family_name(gamepad_family(d)), r.name);
    }
    EXPECT_STREQ(pad_family_name(BINDING_FAMILY_GENERIC), "Generic");
    // Two different fallbacks meet here: the generic family takes the Xbox prompts, while a family
    // number outside the known ones, such as 9, takes the PlayStation prompts. The prompt name for
    // 7 falls back to PlayStation in the same way.
    EXPECT_EQ(pad_family_prompt_family(BINDING_FAMILY_GENERIC), BUTTON_PROMPT_XBOX);
    EXPECT_EQ(pad_family_prompt_family(9), BUTTON_PROMPT_PLAYSTATION);
    EXPECT_STREQ(prompt_family_name(3), "keyboard_mouse");
    EXPECT_STREQ(prompt_family_name(7), "playstation");
}

TEST_F(GamepadTest, GameCubeNamesMakeANintendoPadOfAnyType) {
    const struct {
        const char *name;
        bool gamecube;
    } rows[] = {
        {"Nintendo GameCube Controller Adapter", true}, {"GC Adapter", true},       {"GCN Controller", true},
        {"Game-Cube Pad", true},                        {"Mayflash gc pad", true},  {"gcpad", false},
        {"Xbox 360 Controller", false},                 {"GCN adapterx", true},     {"", false},
    };
    // Case does not matter, and a hyphen inside the long name is accepted. The short forms count
    // as separate words: "gc pad" matches and "gcpad" does not, while "GCN adapterx" matches
    // through its first word alone.
    for (const auto &r : rows) EXPECT_EQ(gamepad_name_is_gamecube(r.name), r.gamecube) << r.name;
    EXPECT_FALSE(gamepad_name_is_gamecube(nullptr));

    // The USB ids say Xbox 360 and the name says GameCube. The type keeps following the ids, but
    // the name wins when the family is chosen, so bindings and prompts become Nintendo's.
    GamepadDevice *d = attach(0x045E, 0x028E, "GC Adapter");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->gamecube_name, 1);
    EXPECT_EQ(d->type, SDLPAD_TYPE_XBOX360);
    EXPECT_EQ(gamepad_family(d), BINDING_FAMILY_NINTENDO);
}

// The GameCube-style pad whose mapping swaps east and west gets its faces remapped; with any other
// mapping it keeps the identity.
TEST_F(GamepadTest, CoreWiredControllerFacesAreRemappedOnlyForItsSwappedMapping) {
    // The steps of attach() are spelled out here because the mapping has to be registered between
    // them: its text needs the GUID of an attached joystick, and it should be in place before the
    // refresh opens the pad.
    pads.emplace_back();
    ASSERT_TRUE(virtual_pad_attach(&pads.back(), 0x20D6, 0xA711, "Core (Plus) Wired Controller"));
    std::string mapping = virtual_pad_guid(&pads.back()) +
                          ",Core (Plus) Wired Controller,a:b0,b:b2,x:b1,y:b3,back:b4,start:b6,leftx:a0,lefty:a1,";
    // SDL returns 1 for a new mapping, 0 when it replaces one with the same GUID and -1 on an
    // error, hence the comparison with 0 rather than 1.
    ASSERT_GE(SDL_GameControllerAddMapping(mapping.c_str()), 0) << SDL_GetError();
    update();
    ASSERT_EQ(set.pads.size(), 1u);
    GamepadDevice *d = &set.pads[0];
    EXPECT_EQ(d->type, SDLPAD_TYPE_GAMECUBE);
    EXPECT_EQ(d->name, "Core (Plus) Wired Controller");
    int32_t src[4];
    // Entry i is the joystick button behind SDL face i, in the order a, b, x, y. The mapping a:b0,
    // b:b2, x:b1, y:b3 therefore gives 0, 2, 1, 3, which is the pattern that triggers the remap.
    gamepad_face_sources(d, src);
    EXPECT_EQ(src[0], 0);
    EXPECT_EQ(src[1], 2);
    EXPECT_EQ(src[2], 1);
    EXPECT_EQ(src[3], 3);
    // face_remap goes from the logical face to the SDL face to read: south reads x, east reads a,
    // west reads y and north reads b. Followed through the mapping, they end at joystick buttons
    // 1, 0, 3 and 2.
    EXPECT_EQ(d->face_remap[0], 2);
    EXPECT_EQ(d->face_remap[1], 0);
    EXPECT_EQ(d->face_remap[2], 3);
    EXPECT_EQ(d->face_remap[3], 1);
    EXPECT_EQ(gamepad_family(d), BINDING_FAMILY_NINTENDO);

    // Logical south reads SDL's west (x), which this mapping takes from joystick button 1.
    virtual_pad_button(&pads.back(), 1, true);
    update();
    EXPECT_EQ(gamepad_binding_value(Binding{BINDING_BUTTON, 0}, d, 0.15f), 1.0f);
    // Logical west reads SDL's y, which is joystick button 3 and is not pressed. Without the remap
    // this binding would read x and give 1.
    EXPECT_EQ(gamepad_binding_value(Binding{BINDING_BUTTON, 2}, d, 0.15f), 0.0f);
    virtual_pad_button(&pads.back(), 1, false);
    virtual_pad_button(&pads.back(), 4, true);
    update();
    // Button 4 is back, beyond the four faces, so it is read without a remap.
    EXPECT_EQ(gamepad_binding_value(Binding{BINDING_BUTTON, 4}, d, 0.15f), 1.0f);

    // The same mapping with faces in order: nothing to remap.
    std::string plain = virtual_pad_guid(&pads.back()) +
                        ",Core (Plus) Wired Controller,a:b0,b:b1,x:b2,y:b3,back:b4,start:b6,leftx:a0,lefty:a1,";
    // This replaces the mapping of a pad that is already open. The refresh has to work the remap
    // out again for an existing entry, or the old 2, 0, 3, 1 would survive.
    ASSERT_GE(SDL_GameControllerAddMapping(plain.c_str()), 0);
    update();
    for (int i = 0; i < 4; i++) EXPECT_EQ(set.pads[0].face_remap[i], i);
}

TEST_F(GamepadTest, BindingValuesAndStickShaping) {
    GamepadDevice *d = attach(0x054C, 0x0CE6, "Pad");
    ASSERT_NE(d, nullptr);
    VirtualPad &v = pads.back();
    const struct {
        int axis;
        int16_t raw;
        Binding binding;
        float expected;
    } rows[] = {
        {1, -32768, {BINDING_AXIS_NEG, 1}, 1.0f},
        {1, 32767, {BINDING_AXIS_POS, 1}, 1.0f},
        {1, 0, {BINDING_AXIS_POS, 1}, 0.0f},
        {0, 3000, {BINDING_AXIS_POS, 0}, 0.0f},                           // inside the dead zone
        {4, 300, {BINDING_AXIS_POS, 4}, 301.0f / 32767.0f},               // triggers have none
        {0, 32767 / 2, {BINDING_AXIS_POS, 0}, (0.5f - 0.15f) / 0.85f},    // rescaled past it
    };
    for (const auto &r : rows) {
        // Axes 4 and 5 are the triggers. They have a helper of their own because a trigger rests
        // at one end of its range and a stick in the middle.
        if (r.axis >= 4) {
            virtual_pad_trigger(&v, r.axis, r.raw);
        } else {
            virtual_pad_axis(&v, r.axis, r.raw);
        }
        update();
        // The tolerance of 1e-4 is about three steps of 1/32767. Traced for the stick rows: 3000
        // is 0.092 of full travel, below 0.15, so it gives 0; 16383 is 0.5, and (0.5 - 0.15) /
        // 0.85 gives 0.4118.
        EXPECT_NEAR(gamepad_binding_value(r.binding, d, 0.15f), r.expected, 1e-4) << r.axis << " " << r.raw;
        virtual_pad_axis(&v, r.axis, 0);
    }
    // A keyboard binding has no value on a pad and reads as 0 instead of failing.
    EXPECT_EQ(gamepad_binding_value(Binding{BINDING_KEY, 32}, d, 0.15f), 0.0f);

    // Left stick at 60 % to the right with Deadzone 0.15: 0.4547 along the stick.
    settings.Deadzone = 0.15f;
    virtual_pad_axis(&v, 0, static_cast<int16_t>(0.6 * 32767));
    // Right stick fully to the lower right.
    virtual_pad_axis(&v, 2, 32767);
    virtual_pad_axis(&v, 3, 32767);
    update();
    float a[PAD_ACTION_COUNT];
    // With all four directions on the stick's own axes, the stick is shaped as a whole. The plain
    // rescale of 0.6 would be 0.5294, so the expected 0.4547 includes a further curve on top of
    // the dead zone.
    gamepad_map_actions(&settings, d, 0, a);
    EXPECT_NEAR(a[PAD_ACTION_LSTICK_RIGHT], 0.4547f, 1e-4);
    EXPECT_EQ(a[PAD_ACTION_LSTICK_LEFT], 0.0f);
    EXPECT_EQ(a[PAD_ACTION_LSTICK_UP], 0.0f);
    // A full diagonal gives 1.0 on both axes, not 0.7071: the result is not limited to the unit
    // circle.
    EXPECT_NEAR(a[PAD_ACTION_RSTICK_RIGHT], 1.0f, 1e-6);
    EXPECT_NEAR(a[PAD_ACTION_RSTICK_DOWN], 1.0f, 1e-6);
    float x = 0, y = 0;
    gamepad_right_stick_raw(&settings, d, 0, &x, &y);
    EXPECT_NEAR(x, 1.0f, 1e-6);
    // Down is positive here, the same sign SDL uses for its Y axes.
    EXPECT_NEAR(y, 1.0f, 1e-6);

    // A stick with one direction on a button evaluates every direction on its own.
    settings.families[BINDING_FAMILY_PLAYSTATION].present = 1;
    // The whole default table is copied first, so the d-pad button put on stick-up below is the
    // one difference from the defaults.
    for (int i = 0; i < PAD_ACTION_COUNT; i++)
        settings.families[BINDING_FAMILY_PLAYSTATION].bindings[i] = pad_default_bindings()[i];
    settings.families[BINDING_FAMILY_PLAYSTATION].bindings[PAD_ACTION_LSTICK_UP] = Binding{BINDING_BUTTON, 11};
    gamepad_map_actions(&settings, d, 0, a);
    // Right is now evaluated on its own and gets the plain rescale, 0.5294, where the whole-stick
    // path gave 0.4547 for the same position.
    EXPECT_NEAR(a[PAD_ACTION_LSTICK_RIGHT], (0.6f - 0.15f) / 0.85f, 1e-3);
}

TEST_F(GamepadTest, LegacyTableOnlyOnPortZeroForThePlayersPad) {
    GamepadDevice *d = attach(0x054C, 0x0CE6, "Pad");
    ASSERT_NE(d, nullptr);
    settings.legacy.present = 1;
    // Button 5 in every slot serves as a marker: code 5 at index 0 means the legacy table was
    // returned. This relies on the default table holding something else there.
    for (int i = 0; i < PAD_ACTION_COUNT; i++) settings.legacy.bindings[i] = Binding{BINDING_BUTTON, 5};
    EXPECT_EQ(gamepad_binding_table(&settings, d, 0)[0].code, 5u);
    EXPECT_NE(gamepad_binding_table(&settings, d, 1)[0].code, 5u);
    // Once a GUID is configured, the legacy table is kept for the pad that carries it. A differing
    // serial also rules the pad out, even when the GUID fits.
    settings.GUID = "someone else's pad";
    EXPECT_NE(gamepad_binding_table(&settings, d, 0)[0].code, 5u);
    settings.GUID = d->guid;
    EXPECT_EQ(gamepad_binding_table(&settings, d, 0)[0].code, 5u);
    settings.Serial = "another serial";
    EXPECT_NE(gamepad_binding_table(&settings, d, 0)[0].code, 5u);
}

TEST_F(GamepadTest, ConfiguredPadByGuidAndSerial) {
    attach(0x054C, 0x0CE6, "First");
    GamepadDevice *second = attach(0x045E, 0x028E, "Second");
    ASSERT_NE(second, nullptr);
    // With no pad chosen in the settings, the first one in the list is taken.
    EXPECT_EQ(gamepads_find_configured(&set, &settings), &set.pads[0]);
    settings.GUID = set.pads[1].guid;
    EXPECT_EQ(gamepads_find_configured(&set, &settings), &set.pads[1]);
    settings.Serial = "ABC";  // virtual pads have none
    // A configured pad that is not there gives null. There is no fallback to the first pad, and a
    // matching GUID does not make up for a serial that differs.
    EXPECT_EQ(gamepads_find_configured(&set, &settings), nullptr);
    settings.GUID = "03000000000000000000000000000000";
    settings.Serial.clear();
    EXPECT_EQ(gamepads_find_configured(&set, &settings), nullptr);
}

TEST_F(GamepadTest, MotionThroughTheFakeSensorSource) {
    pads.emplace_back();
    ASSERT_TRUE(virtual_pad_attach(&pads.back(), 0x054C, 0x0CE6, "Sensor pad"));
    // The fields are the accelerometer and gyroscope flags, fail_enable, fail_read, then the two
    // vectors. The fake is registered before update() because the refresh that opens the pad also
    // looks for its sensors and switches them on.
    SdlPadFakeSensors fake{1, 1, 0, 0, {0.5f, 9.5f, -0.25f}, {0.1f, -0.2f, 0.3f}};
    sdlpad_fake_sensors_set(pads.back().instance_id, &fake);
    update();
    GamepadDevice *d = &set.pads[0];
    EXPECT_EQ(d->has_accel, 1);
    EXPECT_EQ(d->has_gyro, 1);
    EXPECT_EQ(d->sensors_enabled, 1);
    float acc[3], gyro[3];
    ASSERT_TRUE(gamepad_read_motion(d, acc, gyro));
    EXPECT_EQ(acc[1], 9.5f);
    EXPECT_EQ(gyro[2], 0.3f);

    fake.fail_read = 1;
    // The fake is registered again after each change, so the test does not depend on whether the
    // source keeps the pointer or a copy.
    sdlpad_fake_sensors_set(d->instance_id, &fake);
    EXPECT_FALSE(gamepad_read_motion(d, acc, gyro));
    // A failed read still fills both arrays, with the values of a pad at rest: gravity on Y and no
    // rotation. A caller that ignores the result gets no stale motion.
    EXPECT_EQ(acc[1], 9.80665f);
    EXPECT_EQ(gyro[0], 0.0f);

    fake.fail_read = 0;
    // One component that is not a number makes the whole reading fail.
    fake.gyro[1] = std::nanf("");
    sdlpad_fake_sensors_set(d->instance_id, &fake);
    EXPECT_FALSE(gamepad_read_motion(d, acc, gyro));
    sdlpad_fake_sensors_set(d->instance_id, nullptr);
}

TEST_F(GamepadTest, AGyroscopeAloneReadsWithTheAccelerometerAtRest) {
    pads.emplace_back();
    ASSERT_TRUE(virtual_pad_attach(&pads.back(), 0x054C, 0x0CE6, "Gyro pad"));
    SdlPadFakeSensors fake{0, 1, 0, 0, {}, {1.0f, 2.0f, 3.0f}};
    sdlpad_fake_sensors_set(pads.back().instance_id, &fake);
    update();
    float acc[3], gyro[3];
    // A missing accelerometer does not fail the read; its place is taken by the same rest values
    // that a failed read leaves.
    ASSERT_TRUE(gamepad_read_motion(&set.pads[0], acc, gyro));
    EXPECT_EQ(acc[0], 0.0f);
    EXPECT_EQ(acc[1], 9.80665f);
    EXPECT_EQ(gyro[1], 2.0f);

    // A pad whose sensors cannot be switched on reads nothing, and tries again next time.
    pads.emplace_back();
    ASSERT_TRUE(virtual_pad_attach(&pads.back(), 0x054C, 0x0CE6, "Stuck pad"));
    SdlPadFakeSensors stuck{1, 1, 1, 0, {}, {}};
    sdlpad_fake_sensors_set(pads.back().instance_id, &stuck);
    update();
    GamepadDevice *d = &set.pads[1];
    EXPECT_EQ(d->sensors_enabled, 0);
    EXPECT_FALSE(gamepad_read_motion(d, acc, gyro));
    stuck.fail_enable = 0;
    sdlpad_fake_sensors_set(d->instance_id, &stuck);
    // No refresh happens in between, so it is gamepad_read_motion itself that tries to switch the
    // sensors on again.
    EXPECT_TRUE(gamepad_read_motion(d, acc, gyro));
    EXPECT_EQ(d->sensors_enabled, 1);
}

TEST_F(GamepadTest, ShutdownStopsRumbleAndClosesEveryPad) {
    GamepadDevice *d = attach(0x054C, 0x0CE6, "Pad");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->can_rumble, 1);
    EXPECT_TRUE(sdlpad_rumble(d->handle, 100, 200, 1000));
    gamepads_shutdown(&set, false);
    EXPECT_TRUE(set.pads.empty());
    auto log = virtual_pad_take_rumble(&pads.back());
    // Just the first and last entries are fixed, so shutdown may send more than one stop. The
    // rumble was started for 1000 ms, so the final zero pair comes from the shutdown rather than
    // from the effect running out.
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log.front(), std::make_pair(uint16_t{100}, uint16_t{200}));
    EXPECT_EQ(log.back(), std::make_pair(uint16_t{0}, uint16_t{0}));
}

// XInput's view: the first pad is user 0, buttons in XInput's layout, Y up, triggers as bytes, and
// vibration sent through SDL.
TEST(LegacyPads, FirstPadsAsXInputUsers) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::string error;
    ASSERT_TRUE(legacy_pads_start(&error)) << error;
    VirtualPad pad;
    ASSERT_TRUE(virtual_pad_attach(&pad, 0x045E, 0x028E, "Legacy pad"));
    virtual_pad_button(&pad, 0, true);   // south: A
    virtual_pad_button(&pad, 3, true);   // north: Y
    virtual_pad_button(&pad, 11, true);  // d-pad up
    virtual_pad_button(&pad, 6, true);   // start
    virtual_pad_axis(&pad, 1, -32768);   // left stick fully up
    virtual_pad_axis(&pad, 3, 32767);    // right stick fully down
    // The layer lists pads every 250 ms, and SDL puts the triggers of a pad it opens at rest until
    // its next update.
    std::this_thread::sleep_for(std::chrono::milliseconds(260));
    LegacyPadState s{};
    // This first call makes the layer open the pad, and its values are not looked at. The triggers
    // are moved after it, since positions set earlier would be lost when SDL puts them at rest.
    ASSERT_TRUE(legacy_pad_get_state(0, &s));
    virtual_pad_trigger(&pad, 5, 32767);  // right trigger fully in
    virtual_pad_trigger(&pad, 4, 16384);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(legacy_pad_get_state(0, &s));
    EXPECT_EQ(s.buttons, XPAD_A | XPAD_Y | XPAD_DPAD_UP | XPAD_START);
    // Y changes sign on the way to XInput. Raw -32768 would become 32768, which does not fit in 16
    // bits, so it is held at 32767; raw 32767 simply becomes -32767.
    EXPECT_EQ(s.thumb_ly, 32767);
    EXPECT_EQ(s.thumb_ry, -32767);
    EXPECT_EQ(s.right_trigger, 255);
    // 16384 of 32767 scaled to 255 is 127.5, so 127 and 128 are both acceptable.
    EXPECT_NEAR(s.left_trigger, 128, 1);
    EXPECT_FALSE(legacy_pad_get_state(1, &s));
    // User 1 is a valid slot without a pad; 4 lies beyond XInput's four users, 0 to 3.
    EXPECT_FALSE(legacy_pad_get_state(4, &s));

    // Empties the log of anything sent while the pad was being opened, so the exact count of one
    // below holds. That count also shows that the refused call for user 1 did not reach this pad.
    virtual_pad_take_rumble(&pad);
    EXPECT_TRUE(legacy_pad_set_state(0, 0x1234, 0xFFFF));
    EXPECT_FALSE(legacy_pad_set_state(1, 1, 1));
    auto log = virtual_pad_take_rumble(&pad);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], std::make_pair(uint16_t{0x1234}, uint16_t{0xFFFF}));
    legacy_pads_stop();
    // The pad is still attached at this point, so the refusal comes from the stopped layer and not
    // from a missing device.
    EXPECT_FALSE(legacy_pad_get_state(0, &s));
    virtual_pad_detach(&pad);
}

}  // namespace
