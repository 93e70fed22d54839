// The vemro executable: the entry function only calls run.
#include "shell/run.hpp"

extern "C" const unsigned char vemro_ui_gresource[];
extern "C" const unsigned char vemro_ui_gresource_end[];

int main(int argc, char** argv) {
  vemro::shell::RunOptions options;
  options.assets = {vemro_ui_gresource, vemro_ui_gresource_end};
  return vemro::shell::run(argc, argv, options);
}
