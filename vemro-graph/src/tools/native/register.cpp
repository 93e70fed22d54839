/*
 * Registers one shared instance of each of the ten native tool classes with the given registry.
 * Each call to register_native_tools adds all ten again.
 */
#include <memory>

#include "tools/native/native_tools.hpp"

namespace vemro {

void register_native_tools(ToolRegistry& registry) {
  registry.register_tool(std::make_shared<EnergyCompareTool>());
  registry.register_tool(std::make_shared<ConvergenceCheckTool>());
  registry.register_tool(std::make_shared<ConditionTool>());
  registry.register_tool(std::make_shared<LoopTool>());
  registry.register_tool(std::make_shared<MergeTool>());
  registry.register_tool(std::make_shared<StructureInputTool>());
  registry.register_tool(std::make_shared<DopingGenTool>());
  registry.register_tool(std::make_shared<StrainDeformTool>());
  registry.register_tool(std::make_shared<SupercellGenTool>());
  registry.register_tool(std::make_shared<DefectGenTool>());
}

}  // namespace vemro
