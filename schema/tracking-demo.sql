-- Demo rows for the local run: one user whose phone number scripts/say
-- writes from, three devices that report positions and one that never did (no position).
DELETE FROM tc_user_device;
DELETE FROM tc_positions;
DELETE FROM tc_devices;
DELETE FROM tc_users;

INSERT INTO tc_users (id, name, email, phone) VALUES
  (1, 'Ana Demo', 'ana@example.com', '18095550123');

INSERT INTO tc_devices (id, name, uniqueid, lastupdate, positionid) VALUES
  (1, 'Camion 1', '864893030000001', '2026-12-15 08:10:00', 11),
  (2, 'Camioneta', '864893030000002', '2026-12-15 07:55:42', 12),
  (3, 'Moto reparto', '864893030000003', '2026-12-14 19:02:13', 13),
  (4, 'Remolque', '864893030000004', '2026-12-01 09:00:00', NULL);

INSERT INTO tc_user_device (userid, deviceid) VALUES (1, 1), (1, 2), (1, 3), (1, 4);

INSERT INTO tc_positions (id, deviceid, latitude, longitude) VALUES
  (11, 1, 18.4861, -69.9312),
  (12, 2, 19.4517, -70.6970),
  (13, 3, 0, 0);
