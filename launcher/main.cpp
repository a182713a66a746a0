// QuorlinLauncher.
#include "launcher/launcher_ui.h"

// Passes the command line to launcher_main together with launcher_window_road, and returns its
// result.
int main(int argc, char **argv) {
    return launcher_main(argc, argv, launcher_window_road);
}
