"""What the tests, tools/demo, tools/sandbox, tools/unit and tools/bench
share: the simulated unit (sandbox), the emulated one (emulated_unit,
unit_image, powercut), the frames (cardlink_frames), the Buildroot kit, and
the common parts of the end-to-end (e2e, kit) and system (system) cases.
Found through PYTHONPATH set to tests/, as CTest and the tools/ entry points
set it."""
