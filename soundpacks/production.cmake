# Production soundpacks: gunshot.spk (1 model), glass_break.spk (plate, tempered),
# car_alarm.spk (the seven patterns in the order of the car-alarm build's event
# names), aggression.spk (1). Sources written by scripts/train.sh production.
sonivale_soundpack(FILE gunshot NAME "Gunshot" MIN_DETECTION 100 FLOOR_MULTIPLIER 32
  SOURCES production MODELS Gunshot)
sonivale_soundpack(FILE glass_break NAME "Glass break" MIN_DETECTION 150 FLOOR_MULTIPLIER 32
  SOURCES production MODELS Plate_Glassbreak Tempered_Glassbreak)
sonivale_soundpack(FILE car_alarm NAME "Car alarm" MIN_DETECTION 2000 FLOOR_MULTIPLIER 32
  SOURCES production MODELS Car_Alarm_Cleensaw Car_Alarm_Fuzzedsaw Car_Alarm_Reversesaw
                            Car_Alarm_Singletone Car_Alarm_Tonerise Car_Alarm_Tophat Car_Alarm_Twotone)
sonivale_soundpack(FILE aggression NAME "Aggression" MIN_DETECTION 500 FLOOR_MULTIPLIER 32
  SOURCES production MODELS Aggression)
