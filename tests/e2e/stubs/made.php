<?php
// A page that makes a resource: its own status and a field of its own beside Content-Type.
http_response_code(201);
header("X-Made-By: script");
header("Content-Type: text/plain");
echo "created\n";
