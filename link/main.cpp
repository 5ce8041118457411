// Entry point of the link daemon melvok.
#include "app/MelvokMain.h"

int main(int argc, char* argv[]) { return melvokMain(argc, argv); }
