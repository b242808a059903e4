// Discord rich presence over the local IPC socket.
#pragma once
