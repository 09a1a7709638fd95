# The device side of pylar-modes: door recording and keyboard serial entry.
add_library(pylar_modes_devices
  door_recorder.cpp
  keyboard_serial.cpp
)
pylar_warnings(pylar_modes_devices)
target_link_libraries(pylar_modes_devices PUBLIC pylar_base fmt::fmt)

pylar_test(pylar_modes_devices_test
  SOURCES door_recorder_test.cpp keyboard_serial_test.cpp
  LIBS pylar_modes_devices pylar_testutil
)
