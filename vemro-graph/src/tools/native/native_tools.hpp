// The ten native tools. Each is a pure function of its inputs (and, for the loop, of the call
// context); the classes are thin NativeTool wrappers registered by register_native_tools.
#pragma once

#include "tools/tool.hpp"

namespace vemro {

// Structure tools.
ToolOutcome run_structure_input(const ToolExecutionContext& ctx, const Json& inputs);
ToolOutcome run_supercell_gen(const ToolExecutionContext& ctx, const Json& inputs);
ToolOutcome run_defect_gen(const ToolExecutionContext& ctx, const Json& inputs);
ToolOutcome run_doping_gen(const ToolExecutionContext& ctx, const Json& inputs);
ToolOutcome run_strain_deform(const ToolExecutionContext& ctx, const Json& inputs);

// Analysis tools.
ToolOutcome run_energy_compare(const ToolExecutionContext& ctx, const Json& inputs);
ToolOutcome run_convergence_check(const ToolExecutionContext& ctx, const Json& inputs);

// Control-flow tools.
ToolOutcome run_condition(const ToolExecutionContext& ctx, const Json& inputs);
ToolOutcome run_loop(const ToolExecutionContext& ctx, const Json& inputs);
ToolOutcome run_merge(const ToolExecutionContext& ctx, const Json& inputs);

// The merge results: {"selected_step", "merged"} of the first parent (or {"merged": null}),
// and the list [{"output", "step_id"}, ...] of all parents.
Json merge_first(const tool_inputs::ParentOutputs& parent_outputs);
Json merge_all(const tool_inputs::ParentOutputs& parent_outputs);

#define VEMRO_NATIVE_TOOL(Type, tool_name, fn) \
  class Type : public NativeTool {             \
   public:                                     \
    Type() : NativeTool(tool_name, &fn) {}     \
  };

VEMRO_NATIVE_TOOL(EnergyCompareTool, "energy_compare", run_energy_compare)
VEMRO_NATIVE_TOOL(ConvergenceCheckTool, "convergence_check", run_convergence_check)
VEMRO_NATIVE_TOOL(ConditionTool, "condition", run_condition)
VEMRO_NATIVE_TOOL(LoopTool, "loop", run_loop)
VEMRO_NATIVE_TOOL(MergeTool, "merge", run_merge)
VEMRO_NATIVE_TOOL(StructureInputTool, "structure_input", run_structure_input)
VEMRO_NATIVE_TOOL(DopingGenTool, "doping_gen", run_doping_gen)
VEMRO_NATIVE_TOOL(StrainDeformTool, "strain_deform", run_strain_deform)
VEMRO_NATIVE_TOOL(SupercellGenTool, "supercell_gen", run_supercell_gen)
VEMRO_NATIVE_TOOL(DefectGenTool, "defect_gen", run_defect_gen)

#undef VEMRO_NATIVE_TOOL

}  // namespace vemro
