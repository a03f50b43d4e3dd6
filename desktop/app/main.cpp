#include "desktop/app/app.h"

int main() { zarim::run_app(); }
